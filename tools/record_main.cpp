// orvane-record: captures voice samples through liborvane into a WAV file,
// like arecord does for a sound card.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

#include "cli.h"
#include "orvane.h"
#include "spsc_ring.h"
#include "wav.h"

namespace {

const char* const kUsage =
    "usage: orvane-record [options] FILE.wav\n"
    "Captures from the voice peripheral into a 32-bit PCM WAV file until\n"
    "Ctrl-C or the end of --seconds.\n"
    "\n"
    "  --device PATH   spidev node (default /dev/spidev0.0)\n"
    "  --cs-gpio N     chip-select GPIO line (default 25)\n"
    "  --rate HZ       rate written into the file: the peripheral's rate x 4\n"
    "                  (default 16000)\n"
    "  --seconds S     stop after S seconds (default: run until interrupted)\n"
    "  --quiet         no progress line\n"
    "  --help, --version\n";

[[noreturn]] void usage_error(const std::string& message) {
    cli::usage_error("orvane-record", kUsage, message);
}

// Several seconds of output at the highest rate the library delivers.
SpscRing<std::int32_t>* ring = nullptr;
// What the writer moves from the ring to the file in one go. It lives as long
// as the process, which ends without running destructors.
std::int32_t chunk[16384];

void on_samples(const std::int32_t* samples, int count) {
    ring->push(samples, static_cast<std::size_t>(count));
}

std::atomic<bool> stop{false};
void on_signal(int) {
    stop.store(true);
}

double dbfs(std::int64_t peak) {
    if (peak <= 0) return -INFINITY;
    return 20.0 * std::log10(static_cast<double>(peak) / 2147483648.0);
}

void show_progress(double elapsed, double total, long long written, std::int64_t peak) {
    char meter[31];
    const double db = dbfs(peak);
    const int bars = std::isfinite(db) ? static_cast<int>((db + 60.0) / 2.0) : 0;
    for (int k = 0; k < 30; ++k) meter[k] = k < bars ? '#' : '-';
    meter[30] = '\0';
    char total_text[32] = "--";
    if (total > 0) std::snprintf(total_text, sizeof total_text, "%.1f s", total);
    std::fprintf(stderr, "\r%6.1f s / %s  %10lld samples  [%s] %6.1f dBFS ", elapsed, total_text,
                 written, meter, std::isfinite(db) ? db : -99.9);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "/dev/spidev0.0", path;
    long cs_gpio = 25, rate = 16000;
    double seconds = 0;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("orvane-record %s\n", orvane_libversion());
            return 0;
        } else if (arg == "--device") {
            device = value();
        } else if (arg == "--cs-gpio") {
            if (!cli::parse_long(value(), -100000, 100000, &cs_gpio)) {
                usage_error("--cs-gpio takes a line number");
            }
        } else if (arg == "--rate") {
            if (!cli::parse_long(value(), 1, 1600000, &rate))
                usage_error("--rate takes a rate in Hz");
        } else if (arg == "--seconds") {
            if (!cli::parse_double(value(), 0.001, 1e9, &seconds)) {
                usage_error("--seconds takes a positive duration");
            }
        } else if (arg == "--quiet" || arg == "-q") {
            quiet = true;
        } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
            usage_error("unknown option " + arg);
        } else if (path.empty()) {
            path = arg;
        } else {
            usage_error("more than one output file");
        }
    }
    if (path.empty()) usage_error("no output file");

    SNDFILE* file = wav::create_pcm32("orvane-record", path, static_cast<int>(rate));
    if (file == nullptr) return 1;

    ring = new SpscRing<std::int32_t>(static_cast<std::size_t>(std::max(rate, 16000L)) * 4);
    if (const int rc = orvane_init(device.c_str(), static_cast<int>(cs_gpio), on_samples);
        rc != 0) {
        orvane_dump_last_error();
        std::fflush(stdout);
        std::fprintf(stderr,
                     "orvane-record: cannot open the peripheral: check that %s exists (is spidev "
                     "enabled for this SPI bus?), that GPIO line %ld is the chip-select line and "
                     "exported in /sys/class/gpio, and that you may read the device and write the "
                     "line (spi and gpio groups).\n",
                     device.c_str(), cs_gpio);
        sf_close(file);
        unlink(path.c_str());
        return 1;
    }
    if (const int rc = orvane_start_capture(); rc != 0) {
        orvane_dump_last_error();
        std::fflush(stdout);
        std::fprintf(stderr, "orvane-record: cannot start capture (code %d)\n", rc);
        sf_close(file);
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const bool progress = !quiet && isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    long long written = 0;
    std::int64_t peak = 0;
    auto last_shown = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const bool done = stop.load() || (seconds > 0 && elapsed >= seconds);
        std::size_t n;
        while ((n = ring->pop(chunk, std::size(chunk))) > 0) {
            sf_write_int(file, chunk, static_cast<sf_count_t>(n));
            written += static_cast<long long>(n);
            for (std::size_t k = 0; k < n; ++k) {
                peak = std::max<std::int64_t>(peak, std::llabs(static_cast<long long>(chunk[k])));
            }
        }
        if (progress && (done || now - last_shown >= std::chrono::milliseconds(200))) {
            show_progress(elapsed, seconds, written, peak);
            last_shown = now;
            peak = 0;
        }
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sf_write_sync(file);
    sf_close(file);
    if (progress) std::fputc('\n', stderr);
    if (!quiet) {
        std::fprintf(stderr, "orvane-record: %lld samples at %ld Hz written to %s\n", written, rate,
                     path.c_str());
    }
    if (ring->overruns() != 0) {
        std::fprintf(stderr,
                     "orvane-record: warning: %llu deliveries (%llu samples) lost: the writer fell "
                     "behind\n",
                     static_cast<unsigned long long>(ring->overruns()),
                     static_cast<unsigned long long>(ring->dropped()));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Capture runs for the life of the process: end it without running
    // destructors under the capture thread.
    std::_Exit(ring->overruns() != 0 ? 3 : 0);
}
