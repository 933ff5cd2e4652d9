// SPDX-License-Identifier: MIT
// orvane-soak: captures for a given time through the public API and reports
// frames delivered, and resident memory and open descriptors after warm-up
// and at the end. Run under orvane-sim by scripts/soak.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "orvane.h"

namespace {

std::atomic<long> delivered{0};
std::atomic<long> short_deliveries{0};  // fewer than 4000 samples: not a full frame

void on_samples(const std::int32_t*, int count) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    if (count != 4000) short_deliveries.fetch_add(1, std::memory_order_relaxed);
}

long resident_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int descriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the listing's own
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 600;
    std::string device = "/dev/spidev0.0";
    int cs_gpio = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
        if (arg == "--device") device = argv[i + 1];
        if (arg == "--cs-gpio") cs_gpio = std::atoi(argv[i + 1]);
    }
    if (orvane_init(device.c_str(), cs_gpio, on_samples) != ORVANE_SUCCESS ||
        orvane_start_capture() != ORVANE_SUCCESS) {
        orvane_dump_last_error();
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto warm = start + std::chrono::seconds(5);
    std::this_thread::sleep_until(warm);
    // One round first, so that the measuring's own buffers count in both.
    resident_kib();
    descriptors();
    const int fds_start = descriptors();
    const long rss_start = resident_kib();
    std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds));
    const int fds_end = descriptors();
    const long rss_end = resident_kib();
    std::printf(
        "frames delivered: %ld\nshort deliveries: %ld\nRSS: %ld KiB at start, %ld KiB at end\n"
        "descriptors: %d at start, %d at end\n",
        delivered.load(), short_deliveries.load(), rss_start, rss_end, fds_start, fds_end);
    std::fflush(stdout);
    std::_Exit(0);
}
