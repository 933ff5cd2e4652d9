// SPDX-License-Identifier: MIT
// The process's open descriptors, to tell which ones a call added.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

struct Descriptor {
    int fd;
    std::string target;  // what /proc/self/fd/N links to
    bool operator==(const Descriptor& o) const { return fd == o.fd && target == o.target; }
};

inline std::vector<Descriptor> open_descriptors() {
    std::vector<Descriptor> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        if (fd == dirfd(dir)) continue;
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0) fds.push_back({fd, target});
    }
    closedir(dir);
    return fds;
}

// Descriptors opened since `before` that are files or devices: the
// testbed's emulated spidev node is a pty, the GPIO value file a plain file.
// The preload's own sockets are left out.
inline std::vector<Descriptor> descriptors_since(const std::vector<Descriptor>& before) {
    std::vector<Descriptor> added;
    for (const Descriptor& d : open_descriptors()) {
        if (std::find(before.begin(), before.end(), d) != before.end()) continue;
        if (d.target.rfind("socket:", 0) == 0 || d.target.rfind("anon_inode:", 0) == 0) continue;
        added.push_back(d);
    }
    return added;
}

// descriptors_since() once it finds `count`, or at the deadline. Other
// threads hold a file open for a moment now and then (the C library loading
// its gconv cache for the testbed's worker, say); a descriptor the code under
// test left open stays, and the count stays off.
inline std::vector<Descriptor> descriptors_settled_since(
    const std::vector<Descriptor>& before, std::size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<Descriptor> added = descriptors_since(before);
        if (added.size() == count || std::chrono::steady_clock::now() >= deadline) return added;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One target a line, for failure messages.
inline std::string listing(const std::vector<Descriptor>& fds) {
    std::string text;
    for (const Descriptor& d : fds) text += d.target + "\n";
    return text;
}

// The number of open descriptors of every kind at its fewest over a moment:
// another thread's file held open for an instant (the C library's gconv
// cache, say) only adds to it.
inline std::size_t fewest_open_descriptors() {
    std::size_t least = static_cast<std::size_t>(-1);
    for (int k = 0; k < 25; ++k) {
        least = std::min(least, open_descriptors().size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return least;
}

// The library's capture threads in this process, known by the name the
// library gives them.
inline int capture_threads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                char line[64] = {};
                if (std::fgets(line, sizeof line, f) != nullptr) {
                    n += std::string(line) == "orvane-capture\n";
                }
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return n;
}

// The count of capture threads once it settles at `want`, or what it is at
// the deadline: a new thread names itself when it begins, and a joined one may
// still be listed for a moment (the kernel wakes the joiner before it takes
// the thread off /proc/self/task).
inline int capture_threads_once(int want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int n = capture_threads();
    while (n != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = capture_threads();
    }
    return n;
}

// Whether another owner could take the lock on `node` now (a new open file
// of it counts as another owner for flock).
inline bool node_is_free(const char* node) {
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

inline bool is_emulated_node(const Descriptor& d) {
    return d.target.rfind("/dev/pts/", 0) == 0;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
