// SPDX-License-Identifier: MIT
// The process's open descriptors, to tell which ones a call added.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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

inline bool is_emulated_node(const Descriptor& d) {
    return d.target.rfind("/dev/pts/", 0) == 0;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
