// SPDX-License-Identifier: MIT
// Captures everything the process writes to standard output or standard
// error (fd 1 or 2) while it lives; text() flushes stdio and returns what
// arrived so far.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class OutputCapture {
  public:
    explicit OutputCapture(int fd = STDOUT_FILENO) : fd_(fd) {
        flush();
        char name[] = "/tmp/orvane-output-XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        saved_ = dup(fd_);
        dup2(file_, fd_);
    }
    ~OutputCapture() {
        flush();
        dup2(saved_, fd_);
        close(saved_);
        close(file_);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string text() const {
        flush();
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
    static void flush() {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    int fd_;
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
