// SPDX-License-Identifier: MIT
// Captures everything the process writes to standard output (fd 1) while it
// lives; text() flushes stdio and returns what arrived so far.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/orvane-stdout-XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        saved_ = dup(STDOUT_FILENO);
        dup2(file_, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const {
        std::fflush(stdout);
        std::string out;
        char buf[4096];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = pread(file_, buf, sizeof buf, offset);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
};

// The dump's exact four lines for a module code and a system error number.
inline std::string expected_dump(const char* message, int code, int sys_error) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "----------------orvane_dump_last_error-----------------\n"
                  "- module error: %s(%d)\n"
                  "- sys_ error  : %s(%d)\n"
                  "-\n",
                  message, code, std::strerror(sys_error), sys_error);
    return text;
}
