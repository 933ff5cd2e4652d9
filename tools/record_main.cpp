// SPDX-License-Identifier: MIT
// orvane-record: captures voice samples through liborvane into a WAV or raw
// file, or to standard output, like arecord does for a sound card.
//
// Nothing of the user's is touched before the first samples are there: the
// device is opened first, the output only once samples arrive. Every write
// is checked, the header of a file is brought up to date every second, and a
// failure leaves a valid file and a clear line. A peripheral that sends
// nothing for 5 s ends the recording.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "cli.h"
#include "orvane.h"
#include "pcm_output.h"
#include "spsc_ring.h"

namespace {

// The defaults, limits and exit statuses in this text are typed by hand, so a change to Options,
// parse or the exits of main has to be repeated here.
const char* const kUsage =
    "Usage: orvane-record [OPTION]... FILE\n"
    "Captures voice samples from the peripheral through liborvane into FILE, a mono\n"
    "32-bit WAV (or raw) file, until Ctrl-C, SIGTERM or SIGHUP, or the end of\n"
    "--duration. FILE - writes to standard output.\n"
    "\n"
    "  -D, --device=PATH       spidev node (default /dev/spidev0.0)\n"
    "      --cs-gpio=N         chip-select GPIO line (default 25)\n"
    "  -d, --duration=SECONDS  record exactly this much audio, counted from the\n"
    "                          first samples, at least one sample (default:\n"
    "                          until interrupted)\n"
    "  -r, --rate=HZ           the rate written into the file: four times the\n"
    "                          peripheral's (default 16000); a warning tells when\n"
    "                          the samples arrive at another rate\n"
    "  -t, --file-type=TYPE    wav (default) or raw\n"
    "  -f, --format=FORMAT     S32_LE, the only one: signed 32-bit little-endian\n"
    "  -q, --quiet             no progress line and no summary\n"
    "  -h, --help              this text\n"
    "      --version           the version\n"
    "(--seconds is another name for --duration.)\n"
    "\n"
    "A file that exists is overwritten only once the first samples have come; a\n"
    "path that exists and is not a regular file is refused. To standard output,\n"
    "WAV carries the length of --duration in its header, or the largest a WAV\n"
    "header holds; a closed standard output is refused.\n"
    "\n"
    "Exit status: 0 recorded; 1 the device, the file or a write failed (a file\n"
    "keeps what was written, with a valid header); 2 usage error; 3 samples were\n"
    "lost because writing fell behind; 4 no samples came for 5 s (a file that\n"
    "existed is left as it was when none came at all, else it keeps what came).\n";

// Bounds the sample count as well: at the highest rate parse accepts, 1e7 s times 1600000 Hz is
// 1.6e13 samples, far inside what llround and a 64-bit counter hold.
constexpr double kMaxDuration = 1e7;  // seconds: about four months
// Far past the warm-up (some 0.1 s): the peripheral has stopped sending.
constexpr auto kStall = std::chrono::seconds(5);
// Covers both ways of running dry: nothing arrived at all before the output was opened, or the
// flow stopped midway through a recording.
constexpr int kExitNoSamples = 4;

// Being noreturn lets the cases in parse end on a call to this without a break; it holds only as
// long as cli::usage_error does not come back.
[[noreturn]] void usage_error(const std::string& message) {
    cli::usage_error("orvane-record", kUsage, message);
}

// Several seconds of output at the highest rate the library delivers.
SpscRing<std::int32_t>* ring = nullptr;
// What the writer moves from the ring to the output in one go. It lives as
// long as the process, which ends without running destructors.
std::int32_t chunk[16384];

// When the samples arrive, for the rate check; written by the capture thread.
// The first deliveries are left out of it: they carry what the peripheral
// buffered while capture started. A peripheral whose buffer filled before
// (at 40 kHz, in under half a second) sends full frames, and the library
// full deliveries, until it has drained it, which takes seconds: the check
// begins at the first delivery that is not full, or after kDrainingAtMost
// (a peripheral at the link's limit sends full frames for ever).
constexpr std::uint64_t kSettling = 10;  // deliveries
// Compared with a delivery's index, which starts at 0, so a stream of nothing but full deliveries
// starts being measured at its 501st.
constexpr std::uint64_t kDrainingAtMost = 500;
constexpr int kFullDelivery = 4000;  // samples
// Zero means not set yet. first_ns is stored once, at the delivery that opens the measurement, and
// last_ns moves with each later one, so both are non-zero only after two measured deliveries.
std::atomic<std::int64_t> first_ns{0}, last_ns{0};
// at_first and before_last are running totals taken before the delivery they belong to was added,
// which makes their difference match the time between the two stamps.
std::atomic<std::uint64_t> deliveries{0}, at_first{0}, before_last{0}, delivered{0};

// The monotonic clock does not jump when the wall clock is set, so a time correction during a
// recording cannot distort the measured rate.
std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs on the capture thread and is the one writer of the counters above, which is why a plain
// load followed by a store is enough for them. It uses ring without a check, so the ring has to
// exist before orvane_init is given this callback.
void on_samples(const std::int32_t* samples, int count) {
    if (count <= 0) return;
    const std::int64_t t = now_ns();
    // The total without this delivery. With 160 samples every 10 ms, measured from the 11th
    // delivery, at_first is 1600; 100 deliveries later before_last is 17600, and 16000 samples
    // over 1 s give 16000 Hz. Counting the last delivery too would put 101 deliveries into 100
    // intervals.
    const std::uint64_t so_far = delivered.load(std::memory_order_relaxed);
    const std::uint64_t k = deliveries.fetch_add(1, std::memory_order_relaxed);
    if (first_ns.load(std::memory_order_relaxed) != 0) {
        before_last.store(so_far, std::memory_order_relaxed);
        last_ns.store(t, std::memory_order_relaxed);
    } else if (k >= kSettling && (count < kFullDelivery || k >= kDrainingAtMost)) {
        first_ns.store(t, std::memory_order_relaxed);
        at_first.store(so_far, std::memory_order_relaxed);
    }
    // Counts what arrived whether or not the ring has room for it, so a writer that falls behind
    // does not make the peripheral look slower than it is.
    delivered.store(so_far + static_cast<std::uint64_t>(count), std::memory_order_relaxed);
    ring->push(samples, static_cast<std::size_t>(count));
}

// Samples per second between the first delivery measured and the last; 0
// before 0.4 s of them has arrived (some 40 polls).
double arrival_rate() {
    if (first_ns.load() == 0 || last_ns.load() == 0) return 0;
    // The subtraction is done on integers, before the conversion to double, so a large uptime in
    // nanoseconds costs the span no precision.
    const double span = static_cast<double>(last_ns.load() - first_ns.load()) / 1e9;
    if (span < 0.4) return 0;
    return static_cast<double>(before_last.load() - at_first.load()) / span;
}

// The handler does no more than set this flag, since little else is allowed in a signal handler.
// The loops in main look at it about every 20 ms and do the finishing work on the main thread.
volatile sig_atomic_t stop = 0;
void on_signal(int) {
    stop = 1;
}

// Descriptors 0 to 2 are open, to /dev/null where they were closed, so that
// no file of ours ever lands on them. Tells whether standard output was
// closed.
bool ensure_standard_descriptors() {
    // Has to be remembered here: once descriptor 1 leads to /dev/null, writes to it succeed and
    // the audio would vanish without an error.
    bool stdout_closed = false;
    // The ascending order matters. open returns the lowest free descriptor, so with all lower ones
    // already filled it must return fd itself; with 0 open and 1 closed, for example, it returns
    // 1.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (fd == STDOUT_FILENO) stdout_closed = true;
            const int null = open("/dev/null", O_RDWR);
            // Also taken when /dev/null cannot be opened and null is -1. There is no message,
            // because standard error may be one of the closed descriptors.
            if (null != fd) std::_Exit(1);
        }
    }
    return stdout_closed;
}

// Full scale is 2^31, the magnitude of the most negative sample, so that peak gives 0 dBFS and
// 2^30 gives about -6.0. The argument is 64-bit because 2^31 does not fit a signed 32-bit integer.
double dbfs(std::int64_t peak) {
    // The logarithm of zero has no finite value; show_progress recognises the infinity and prints
    // the level as silent.
    if (peak <= 0) return -INFINITY;
    return 20.0 * std::log10(static_cast<double>(peak) / 2147483648.0);
}

void show_progress(double seconds, double total, std::int64_t peak) {
    char time_text[64];
    if (total > 0) {
        char bar[21];
        // Truncation fills a cell only when it is fully earned: 3 s of 12 s gives 5 of 20. The
        // clamp is needed because at least one sample is recorded: at --rate 1 with --duration
        // 0.001 the single sample counts as 1 s, a thousand times the total.
        const int done = static_cast<int>(std::min(1.0, seconds / total) * 20.0);
        for (int k = 0; k < 20; ++k) bar[k] = k < done ? '#' : '.';
        bar[20] = '\0';
        std::snprintf(time_text, sizeof time_text, "%7.1f s of %.1f s [%s]", seconds, total, bar);
    } else {
        std::snprintf(time_text, sizeof time_text, "%7.1f s recorded", seconds);
    }
    const double db = dbfs(peak);
    char level[32];
    if (std::isfinite(db)) {
        std::snprintf(level, sizeof level, "peak %6.1f dBFS", db);
    } else {
        std::snprintf(level, sizeof level, "peak   silent");
    }
    std::fprintf(stderr, "\r%s  %s ", time_text, level);
    std::fflush(stderr);
}

// The initial values are the defaults of the command line. parse replaces them only with values it
// has checked, so main uses the fields without testing ranges again.
struct Options {
    std::string device = "/dev/spidev0.0";
    std::string path;
    long cs_gpio = 25;
    // Never passed to the device. It labels the output, turns --duration into a number of samples,
    // sizes the ring and is what the arrival rate is compared with.
    long rate = 16000;
    double duration = 0;  // 0: until interrupted
    pcm::Type type = pcm::Type::Wav;
    bool quiet = false;
};

Options parse(int argc, char** argv) {
    enum { kCsGpio = 256 };
    static const option kLong[] = {{"device", required_argument, nullptr, 'D'},
                                   {"duration", required_argument, nullptr, 'd'},
                                   {"seconds", required_argument, nullptr, 'd'},
                                   {"rate", required_argument, nullptr, 'r'},
                                   {"file-type", required_argument, nullptr, 't'},
                                   {"format", required_argument, nullptr, 'f'},
                                   {"quiet", no_argument, nullptr, 'q'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, cli::kVersion},
                                   {"cs-gpio", required_argument, nullptr, kCsGpio},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    const int first = cli::parse_options(
        argc, argv, "orvane-record", kUsage, orvane_libversion(), "D:d:r:t:f:qh", kLong,
        [&o](int c, const std::string& value) {
            switch (c) {
                case 'D':
                    if (value.empty()) usage_error("--device takes a path");
                    o.device = value;
                    break;
                case kCsGpio:
                    if (!cli::parse_long(value, 0, 100000, &o.cs_gpio)) {
                        usage_error("--cs-gpio takes a line number from 0 to 100000");
                    }
                    break;
                case 'd':
                    if (!cli::parse_double(value, 0.001, kMaxDuration, &o.duration)) {
                        usage_error("--duration takes seconds, from 0.001 to 10000000");
                    }
                    break;
                case 'r':
                    if (!cli::parse_long(value, 1, 1600000, &o.rate)) {
                        usage_error("--rate takes a rate in Hz from 1 to 1600000");
                    }
                    break;
                case 't':
                    if (value == "wav") {
                        o.type = pcm::Type::Wav;
                    } else if (value == "raw") {
                        o.type = pcm::Type::Raw;
                    } else {
                        usage_error("--file-type takes wav or raw, not " + value);
                    }
                    break;
                case 'f':
                    if (value != "S32_LE") {
                        usage_error("--format " + value +
                                    " is not available: the samples are S32_LE (signed 32-bit "
                                    "little-endian)");
                    }
                    break;
                case 'q':
                    o.quiet = true;
                    break;
            }
        });
    if (first >= argc) usage_error("no output file");
    if (first + 1 < argc) usage_error("more than one output file");
    o.path = argv[first];
    if (o.path.empty()) usage_error("the output file name is empty");
    return o;
}

[[noreturn]] void fail(const char* format, const std::string& what) {
    std::fprintf(stderr, format, what.c_str(), std::strerror(errno));
    orvane_stop_capture();
    std::_Exit(1);
}

// What to check, for each code of orvane_init and the errno it left.
std::string init_hint(int code, int err, const char* device, long cs_gpio) {
    char text[512];
    switch (code) {
        case ORVANE_ERR_SPI_OPEN:
            if (err == EBUSY) {
                std::snprintf(text, sizeof text,
                              "%s is captured by another process: one process at a time may "
                              "capture from it.",
                              device);
            } else if (err == EACCES || err == EPERM) {
                std::snprintf(text, sizeof text,
                              "may not open %s: ask for read and write access to it (often the "
                              "spi group).",
                              device);
            } else {
                std::snprintf(text, sizeof text,
                              "cannot open %s (%s): check that it exists (is spidev enabled for "
                              "this SPI bus?).",
                              device, std::strerror(err));
            }
            break;
        case ORVANE_ERR_SET_MODE:
        case ORVANE_ERR_SET_NBITS:
        case ORVANE_ERR_SET_SPEED:
            std::snprintf(text, sizeof text,
                          "%s refused its bus settings (code %d): check that it is a spidev node "
                          "of a controller that does SPI mode 3, 8 bits, 3 MHz.",
                          device, code);
            break;
        default:
            std::snprintf(text, sizeof text,
                          "cannot use GPIO line %ld as chip select (code %d): check that it is "
                          "the chip-select line (numbers are global: see "
                          "/sys/class/gpio/gpiochip*/base), that it can be exported and set as an "
                          "output, and that you may write it (the gpio group).",
                          cs_gpio, code);
            break;
    }
    return text;
}

// The output, looked at but not touched before the device is open: the
// descriptor of standard output kept for the audio, or -1 for a file that
// is opened once samples are there.
struct Target {
    bool to_stdout = false;
    const char* name = nullptr;
    int audio = -1;
};

Target check_output(const Options& o, bool stdout_closed) {
    Target t;
    t.to_stdout = o.path == "-";
    t.name = t.to_stdout ? "standard output" : o.path.c_str();
    if (t.to_stdout && stdout_closed) {
        std::fprintf(stderr,
                     "orvane-record: standard output is closed: there is nowhere to write the "
                     "audio; nothing was recorded\n");
        std::_Exit(1);
    }
    if (t.to_stdout) {
        // The audio keeps a descriptor of its own; the library's text goes
        // where standard error goes.
        t.audio = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (t.audio < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            fail("orvane-record: cannot use %s: %s\n", t.name);
        }
        return t;
    }
    struct stat st {};
    if (stat(o.path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            std::fprintf(stderr,
                         "orvane-record: %s exists and is not a regular file: refused, left "
                         "as it is\n",
                         t.name);
            std::_Exit(1);
        }
    } else if (errno != ENOENT) {
        fail("orvane-record: cannot use %s: %s\n", o.path);
    }
    return t;
}

// The device bound and capture running, or the failure told and exit 1.
void start_capture(const Options& o, const Target& t) {
    ring = new SpscRing<std::int32_t>(static_cast<std::size_t>(std::max(o.rate, 16000L)) * 4);
    if (const int code = orvane_init(o.device.c_str(), static_cast<int>(o.cs_gpio), on_samples);
        code != 0) {
        const int err = errno;
        orvane_dump_last_error();
        std::fflush(stdout);
        std::fprintf(stderr, "orvane-record: %s %s was not touched.\n",
                     init_hint(code, err, o.device.c_str(), o.cs_gpio).c_str(), t.name);
        std::_Exit(1);
    }
    if (const int rc = orvane_start_capture(); rc != 0) {
        orvane_dump_last_error();
        std::fflush(stdout);
        std::fprintf(stderr, "orvane-record: cannot start capture (code %d); %s was not touched\n",
                     rc, t.name);
        std::_Exit(1);
    }
}

// Ends the process once capture has stopped: the capture thread finishes
// the poll it is in (so that the peripheral is never left in the middle of
// a frame) and is joined; no destructor runs under it.
[[noreturn]] void end(int status) {
    orvane_stop_capture();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Waits for the first samples; none within kStall (or a stop before) ends
// the process with kExitNoSamples and the output untouched.
void wait_first_samples(const Target& t) {
    const auto capture_began = std::chrono::steady_clock::now();
    while (ring->empty()) {
        const bool stalled = std::chrono::steady_clock::now() - capture_began >= kStall;
        if (stop != 0 || stalled) {
            std::fprintf(stderr,
                         "orvane-record: no samples came %s: check that the peripheral is "
                         "powered and sending; %s was not touched\n",
                         stalled ? "within 5 s of the start of capture"
                                 : "before the recording "
                                   "was stopped",
                         t.name);
            end(kExitNoSamples);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A file is opened (and emptied) once samples are there. Non-blocking, so
// that a FIFO or a device put at the path since the check cannot hold the
// open (a FIFO without a reader refuses it at once); what opened must be a
// regular file.
void open_output(const Options& o, Target* t) {
    if (t->to_stdout) return;
    t->audio = open(o.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    struct stat st {};
    if ((t->audio < 0 && errno == ENXIO) ||
        (t->audio >= 0 && (fstat(t->audio, &st) != 0 || !S_ISREG(st.st_mode)))) {
        std::fprintf(stderr, "orvane-record: %s is not a regular file: refused\n", t->name);
        end(1);
    }
    if (t->audio < 0) fail("orvane-record: cannot open %s: %s\n", o.path);
    const int flags = fcntl(t->audio, F_GETFL);
    if (flags < 0 || fcntl(t->audio, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail("orvane-record: cannot use %s: %s\n", o.path);
    }
    if (ftruncate(t->audio, 0) != 0) fail("orvane-record: cannot overwrite %s: %s\n", o.path);
}

// How a recording ended.
struct Take {
    std::uint64_t held = 0;        // samples written
    const char* failed = nullptr;  // what failed ("write", "update"), if anything
    int failure = 0;
    bool stalled = false;  // no samples for kStall
    pcm::Output::Salvaged kept = pcm::Output::Salvaged::Samples;
};

// Moves the samples from the ring to the output until the duration is
// recorded, a stop signal, a stall or a failure; the header kept up to
// date every second, progress shown on a terminal.
Take record(const Options& o, const Target& t) {
    const auto rate = static_cast<std::uint32_t>(o.rate);
    // A duration shorter than one sample at this rate still records one.
    const std::uint64_t planned =
        o.duration > 0 ? std::max<std::uint64_t>(
                             1, static_cast<std::uint64_t>(std::llround(o.duration * o.rate)))
                       : 0;
    pcm::Output out(t.audio, !t.to_stdout, o.type, rate, planned);

    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    auto last_shown = std::chrono::steady_clock::now();
    auto last_refresh = last_shown;
    std::int64_t peak = 0;
    Take take;
    auto last_arrival = std::chrono::steady_clock::now();

    if (!out.begin()) {
        take.failed = "write";
        take.failure = errno;
    }
    while (take.failed == nullptr) {
        const bool interrupted = stop != 0;
        std::size_t n;
        while (take.failed == nullptr && (planned == 0 || out.written() < planned) &&
               (n = ring->pop(chunk, std::size(chunk))) > 0) {
            if (planned > 0)
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, planned - out.written()));
            if (!out.write(chunk, n)) {
                take.failed = "write";
                take.failure = errno;
            }
            last_arrival = std::chrono::steady_clock::now();
            for (std::size_t k = 0; k < n; ++k) {
                peak = std::max<std::int64_t>(peak, std::llabs(static_cast<long long>(chunk[k])));
            }
        }
        const auto now = std::chrono::steady_clock::now();
        take.stalled = now - last_arrival >= kStall;
        const bool done = interrupted || take.stalled || (planned > 0 && out.written() >= planned);
        if (take.failed == nullptr && (done || now - last_refresh >= std::chrono::seconds(1))) {
            if (!out.refresh() || !out.sync()) {
                take.failed = "update";
                take.failure = errno;
            }
            last_refresh = now;
        }
        if (progress && (done || take.failed != nullptr ||
                         now - last_shown >= std::chrono::milliseconds(200))) {
            show_progress(static_cast<double>(out.written()) / rate, o.duration, peak);
            last_shown = now;
            peak = 0;
        }
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (progress) std::fputc('\n', stderr);
    take.held = out.written();
    if (take.failed != nullptr) take.kept = out.salvage();
    return take;
}

// Tells how the recording ended, closes the output and ends the process
// with its exit status.
[[noreturn]] void report(const Options& o, const Target& t, const Take& take) {
    const double seconds = static_cast<double>(take.held) / static_cast<double>(o.rate);
    const char* const name = t.name;
    if (take.failed != nullptr) {
        close(t.audio);
        const auto samples = static_cast<unsigned long long>(take.held);
        if (t.to_stdout && take.failure == EPIPE) {
            std::fprintf(stderr,
                         "orvane-record: standard output was closed after %llu samples "
                         "(%.2f s): recording ended\n",
                         samples, seconds);
        } else if (t.to_stdout) {
            std::fprintf(stderr,
                         "orvane-record: cannot %s %s: %s; %llu samples (%.2f s) went out "
                         "before it\n",
                         take.failed, name, std::strerror(take.failure), samples, seconds);
        } else if (take.kept == pcm::Output::Salvaged::Empty) {
            std::fprintf(stderr,
                         "orvane-record: cannot %s %s: %s; not even its header fitted: the "
                         "file is left empty\n",
                         take.failed, name, std::strerror(take.failure));
        } else {
            const bool wav = o.type == pcm::Type::Wav;
            const char* header = take.kept == pcm::Output::Salvaged::Stale
                                     ? (wav ? ", but its header could not be brought up to date"
                                            : ", and perhaps part of one more")
                                     : (wav ? " and a header that matches them" : "");
            std::fprintf(stderr,
                         "orvane-record: cannot %s %s: %s; it holds %llu samples (%.2f s)%s\n",
                         take.failed, name, std::strerror(take.failure), samples, seconds, header);
        }
        end(1);
    }
    if (close(t.audio) != 0) {
        const int err = errno;
        std::fprintf(stderr,
                     "orvane-record: cannot close %s: %s; it may not hold all %llu samples\n", name,
                     std::strerror(err), static_cast<unsigned long long>(take.held));
        end(1);
    }
    if (take.stalled) {
        std::fprintf(stderr,
                     "orvane-record: no samples came for 5 s: the peripheral stopped sending; %s "
                     "holds the %llu samples (%.2f s) that came%s\n",
                     name, static_cast<unsigned long long>(take.held), seconds,
                     t.to_stdout ? "" : ", with a header that matches them");
        end(kExitNoSamples);
    }
    if (!o.quiet) {
        std::fprintf(stderr, "orvane-record: %llu samples (%.2f s at %ld Hz) written to %s\n",
                     static_cast<unsigned long long>(take.held), seconds, o.rate, name);
    }
    const double arrived = arrival_rate();
    if (arrived > 0 && std::fabs(arrived / static_cast<double>(o.rate) - 1.0) > 0.05) {
        std::fprintf(stderr,
                     "orvane-record: warning: the samples arrived at about %.0f Hz, but the file "
                     "says %ld Hz (--rate): it plays at the wrong speed; set --rate to four times "
                     "the peripheral's rate\n",
                     arrived, o.rate);
    }
    if (ring->overruns() != 0) {
        std::fprintf(stderr,
                     "orvane-record: warning: %llu deliveries (%llu samples) lost: the writer fell "
                     "behind\n",
                     static_cast<unsigned long long>(ring->overruns()),
                     static_cast<unsigned long long>(ring->dropped()));
    }
    end(ring->overruns() != 0 ? 3 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool stdout_closed = ensure_standard_descriptors();
    // A closed pipe is a failed write, reported, not a death by signal.
    signal(SIGPIPE, SIG_IGN);
    const Options o = parse(argc, argv);
    Target t = check_output(o, stdout_closed);
    start_capture(o, t);
    cli::on_stop_signals(on_signal);
    // The output is touched once the first samples are there, and not at
    // all when none come.
    wait_first_samples(t);
    open_output(o, &t);
    report(o, t, record(o, t));
}
