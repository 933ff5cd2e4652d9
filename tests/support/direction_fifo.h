// SPDX-License-Identifier: MIT
// A chip-select line's sysfs direction file played by a FIFO: it takes what
// the shell writes and answers the read-back with a text of the test's.
// The FIFO is opened with raw system calls and without blocking, past the
// testbed's preload, so that a party waiting on it never holds up another.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace fifo_detail {

inline int raw_open(const std::string& path, int flags) {
    return static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
}

inline void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace fifo_detail

// Waits for a writer to come, write and go; returns what it wrote.
inline std::string take_direction_write(const std::string& path) {
    const int fd = fifo_detail::raw_open(path, O_RDONLY);
    std::string got;
    for (;;) {
        char buf[64];
        const long n = syscall(SYS_read, fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 && !got.empty()) {
            break;  // written, and closed
        } else {
            fifo_detail::pause();  // no writer yet, or nothing written yet
        }
    }
    syscall(SYS_close, fd);
    return got;
}

// Waits for a reader to come and answers it with `text`.
inline void answer_direction_read(const std::string& path, const std::string& text) {
    int fd;
    while ((fd = fifo_detail::raw_open(path, O_WRONLY)) < 0) fifo_detail::pause();
    syscall(SYS_write, fd, text.data(), text.size());
    syscall(SYS_close, fd);
}

// Both, in turn: the line takes the shell's write and then says `text`.
inline void answer_direction(const std::string& path, const std::string& text) {
    take_direction_write(path);
    answer_direction_read(path, text);
}
