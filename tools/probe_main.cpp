// SPDX-License-Identifier: MIT
// orvane-probe: bring-up checks of a board for liborvane. Each check is one
// line that says what it found and, when it fails, what to do; a short
// capture through the library measures the peripheral; the configuration to
// paste ends the report. One exit code for each class of failure, and the
// same facts as JSON for scripts.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/spi/spidev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "orvane.h"

namespace {

const char kUsage[] =
    "Usage: orvane-probe [OPTION]...\n"
    "Checks a board for liborvane: the spidev node, the chip-select GPIO line\n"
    "and the peripheral behind them, with a short capture through the library;\n"
    "then prints the configuration to use (pcm.orvane and orvane-record -r).\n"
    "\n"
    "  -D, --device=PATH       spidev node (default /dev/spidev0.0)\n"
    "      --cs-gpio=N         chip-select GPIO line, its global number (default 25)\n"
    "  -d, --duration=SECONDS  length of the capture (default 3)\n"
    "      --json              the same facts as one JSON object on standard output\n"
    "      --loopback          with MOSI wired to MISO (the peripheral off the bus):\n"
    "                          check that the controller's bytes come back, which\n"
    "                          tells a dead bus from a dead peripheral\n"
    "  -h, --help              this text\n"
    "      --version           the version\n"
    "\n"
    "Exit status: 0 all good; 2 usage error; 10 no such node; 11 not a spidev\n"
    "node; 12 no access to the node; 13 another process captures from it;\n"
    "20 no /sys/class/gpio; 21 no GPIO chip holds the line; 22 the line cannot\n"
    "be made an output; 30 no samples came; 31 the peripheral sends faster than\n"
    "the frame cycle carries; 32 the signal is silence or stuck at one level;\n"
    "33 the signal clips; 34 a step hung and was given up; 35 the peripheral's\n"
    "length words are corrupt; 36 the loopback came back wrong; 1 any other\n"
    "failure.\n";

enum Exit {
    kGood = 0,
    kOther = 1,
    kNoNode = 10,
    kNotSpidev = 11,
    kNoAccess = 12,
    kBusy = 13,
    kNoGpioSysfs = 20,
    kNoChip = 21,
    kLineUnusable = 22,
    kNoSamples = 30,
    kTooFast = 31,
    kSilent = 32,
    kClipping = 33,
    kHung = 34,
    kProtocol = 35,
    kLoopback = 36,
};

struct Options {
    std::string device = "/dev/spidev0.0";
    long cs_gpio = 25;
    double seconds = 3;
    bool json = false;
    bool loopback = false;
};

// One line of the report. The same text serves the printed line and the JSON object, which is why
// checks are kept until the end.
struct Check {
    std::string name;
    bool ok;
    std::string text;
};

// What the capture saw, filled on the capture thread and read once it has
// been stopped (orvane_stop_capture joins it).
constexpr std::size_t kMaxDeliveries = 1 << 16;
// Held in 64 bits so that samples can be compared with -kFull and negated without overflow. Both
// 2147483647 and -2147483647 count as clipped, and so does the most negative value, -2147483648.
constexpr std::int64_t kFull = 2147483647;
struct Seen {
    // Fixed arrays keep the callback free of allocation. The two take 65536 * 4 + 65536 * 8 bytes,
    // 768 KiB, which is why the object is a global and not a local of capture().
    std::array<std::int32_t, kMaxDeliveries> sizes;
    std::array<std::int64_t, kMaxDeliveries> at_ns;  // steady clock
    std::size_t deliveries = 0;
    std::uint64_t samples = 0;
    std::uint64_t clipped = 0;
    double sum = 0, sum_squares = 0;
    std::int64_t peak = 0;
};
Seen seen;
std::atomic<std::size_t> delivered{0};

// Runs on the library's capture thread, so it only stores and adds up; the evaluation waits for
// capture(), after the join.
void on_samples(const std::int32_t* samples, int count) {
    const std::size_t k = seen.deliveries;
    // Once the arrays are full, later deliveries are dropped whole: sizes, times and sums all stop
    // at the same delivery, so the rate and the levels still describe one consistent stretch.
    // Refusing empty counts also keeps the sample total above zero whenever there is a delivery.
    if (k >= kMaxDeliveries || count <= 0) return;
    seen.sizes[k] = count;
    seen.at_ns[k] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    for (int i = 0; i < count; ++i) {
        const std::int64_t v = samples[i];
        const double d = static_cast<double>(v);
        seen.sum += d;
        seen.sum_squares += d * d;
        // The negation is done in 64 bits: -2147483648 gives 2147483648, which an int32 could not
        // hold.
        seen.peak = std::max(seen.peak, v < 0 ? -v : v);
        seen.clipped += v >= kFull || v <= -kFull;
    }
    seen.samples += static_cast<std::uint64_t>(count);
    seen.deliveries = k + 1;
    delivered.store(k + 1, std::memory_order_release);
}

[[noreturn]] void usage_error(const std::string& message) {
    cli::usage_error("orvane-probe", kUsage, message);
}

Options parse(int argc, char** argv) {
    Options o;
    enum { kCsGpio = 256, kJson, kLoopbackOption };
    static const option kLong[] = {{"device", required_argument, nullptr, 'D'},
                                   {"cs-gpio", required_argument, nullptr, kCsGpio},
                                   {"duration", required_argument, nullptr, 'd'},
                                   {"json", no_argument, nullptr, kJson},
                                   {"loopback", no_argument, nullptr, kLoopbackOption},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, cli::kVersion},
                                   {nullptr, 0, nullptr, 0}};
    const int first = cli::parse_options(
        argc, argv, "orvane-probe", kUsage, orvane_libversion(), "D:d:h", kLong,
        [&o](int c, const std::string& v) {
            switch (c) {
                case 'D':
                    if (v.empty()) usage_error("--device takes a path");
                    o.device = v;
                    break;
                case kCsGpio:
                    if (!cli::parse_long(v, 0, 100000, &o.cs_gpio)) {
                        usage_error("--cs-gpio takes a line number");
                    }
                    break;
                case 'd':
                    if (!cli::parse_double(v, 0.5, 3600, &o.seconds)) {
                        usage_error("--duration takes seconds, from 0.5 to 3600");
                    }
                    break;
                case kJson:
                    o.json = true;
                    break;
                case kLoopbackOption:
                    o.loopback = true;
                    break;
            }
        });
    if (first < argc) usage_error("unexpected argument " + std::string(argv[first]));
    return o;
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string: parameter 1 is the format, and the values start at
// parameter 2.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Text beyond 1023 characters is cut, not written past the buffer, so a very long path or chip
    // list shortens the message.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// The first line of a small file, without its newline; empty when unreadable.
std::string first_line(const std::string& path) {
    std::string line;
    // The "e" in the mode opens the file close-on-exec. A file that cannot be opened and one with
    // an empty first line both give an empty string, so callers cannot tell them apart.
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char buf[256] = {};
        if (std::fgets(buf, sizeof buf, f) != nullptr) line = buf;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Writes `text` to a sysfs file; false when it is refused.
bool write_sysfs(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && whole;
}

// The chip-select line as the probe found it, so that it is left so: a
// line the probe exported is unexported again, and one that was an input
// is one again.
struct LineState {
    long line = -1;
    bool exported = false;
    std::string direction;

    void take(long cs_gpio) {
        line = cs_gpio;
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
        struct stat st {};
        exported = stat(dir.c_str(), &st) == 0;
        if (exported) direction = first_line(dir + "/direction");
    }
    void restore() const {
        if (line < 0) return;
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return;
        if (!exported) {
            write_sysfs("/sys/class/gpio/unexport", std::to_string(line) + "\n");
        } else if (direction == "in" && first_line(dir + "/direction") != "in") {
            write_sysfs(dir + "/direction", "in\n");
        }
    }
};
LineState found;

// The step under way and when it is given up: a bus read that never returns
// would hold the probe for ever. The watchdog says which step hung and ends
// the process with its own code.
std::atomic<const char*> step_name{nullptr};
std::atomic<std::int64_t> step_deadline_ns{0};
std::atomic<double> step_seconds{0};
std::atomic<bool> json_output{false};

// What the node's bufsiz is known to be: read from spidev's parameter, or
// -1 when a read of a whole frame was refused and the parameter is not
// readable; 0 unknown.
long known_bufsiz = 0;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void begin_step(const char* name, double seconds) {
    step_seconds.store(seconds);
    step_deadline_ns.store(now_ns() + static_cast<std::int64_t>(seconds * 1e9));
    step_name.store(name);
}

void end_step() {
    step_deadline_ns.store(0);
}

const char* why_hung(const char* step) {
    if (std::strcmp(step, "capture") == 0) {
        return "a bus read did not return: the SPI controller or its driver hangs (see dmesg; "
               "a peripheral alone cannot hold a read)";
    }
    if (std::strcmp(step, "output") == 0) {
        return "orvane_init did not return: the node's requests or the shell that exports the "
               "line hang (see dmesg)";
    }
    return "the node did not answer (see dmesg)";
}

void watch_steps() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::int64_t deadline = step_deadline_ns.load();
        if (deadline == 0 || now_ns() < deadline) continue;
        const char* step = step_name.load();
        const std::string text = std::string("the ") + step + " step did not finish in " +
                                 format("%.0f s", step_seconds.load()) +
                                 " and was given up: " + why_hung(step);
        if (json_output.load()) {
            const std::string out = "{\"checks\":[{\"name\":\"" + std::string(step) +
                                    "\",\"ok\":false,\"text\":\"" + text + "\"}],\"exit\":34}\n";
            std::fputs(out.c_str(), stdout);
        } else {
            std::printf("%-8s %-4s %s\n", step, "FAIL", text.c_str());
        }
        std::fflush(stdout);
        std::_Exit(kHung);
    }
}

// The library's warnings for a length word it refuses, counted instead of
// shown one by one: standard error goes through a pipe while capture runs,
// and every other line passes on as it came.
class WarningCounter {
  public:
    bool begin() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
            // Standard error stays as it was; the warnings are not counted.
            if (saved_ >= 0) close(saved_);
            saved_ = -1;
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
        return true;
    }
    long end() {
        if (saved_ < 0) return 0;
        dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader sees its end
        reader_.join();
        close(saved_);
        saved_ = -1;
        return refused_;
    }

  private:
    void read_lines(int fd) {
        std::string line;
        char buf[4096];
        for (;;) {
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                line += buf[i];
                if (buf[i] == '\n') take(line);
            }
        }
        if (!line.empty()) take(line);
        close(fd);
    }
    void take(std::string& line) {
        if (line.rfind("WARNING: rxdatabytesize", 0) == 0) {
            ++refused_;
        } else {
            const char* p = line.data();
            std::size_t left = line.size();
            while (left > 0) {
                const ssize_t put = write(saved_, p, left);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) break;
                p += put;
                left -= static_cast<std::size_t>(put);
            }
        }
        line.clear();
    }

    int saved_ = -1;
    std::thread reader_;
    long refused_ = 0;
};

// One GPIO controller as sysfs shows it. Its lines have the global numbers base to base + ngpio -
// 1: base 512 with 54 lines covers 512 to 565.
struct Chip {
    long base = 0, ngpio = 0;
    std::string name, label;
};

std::vector<Chip> gpio_chips() {
    std::vector<Chip> chips;
    DIR* dir = opendir("/sys/class/gpio");
    if (dir == nullptr) return chips;
    while (dirent* e = readdir(dir)) {
        // The directory also holds the export files and the lines already exported, such as
        // gpio25; the eight-character prefix lets only controllers through.
        if (std::strncmp(e->d_name, "gpiochip", 8) != 0) continue;
        const std::string at = std::string("/sys/class/gpio/") + e->d_name;
        Chip c;
        c.name = e->d_name;
        c.label = first_line(at + "/label");
        // A chip is listed only when both numbers parse and lie in range; half a description could
        // not tell which lines it holds.
        if (cli::parse_long(first_line(at + "/base"), 0, 1L << 30, &c.base) &&
            cli::parse_long(first_line(at + "/ngpio"), 1, 1L << 20, &c.ngpio)) {
            chips.push_back(c);
        }
    }
    closedir(dir);
    // readdir promises no order. Sorting by base makes the printed list, and the first chip that
    // yields a hint, the same on every run.
    std::sort(chips.begin(), chips.end(),
              [](const Chip& a, const Chip& b) { return a.base < b.base; });
    return chips;
}

// The peripheral's rate: the rate nearest the measure among the field's
// (11025, 22050, 44100) and the whole kilohertz, when it is within 0.2 %
// (a few seconds measure closer than that, also on a busy machine), else
// the measure to 10 Hz. The nearest, not the first within reach: 11000 Hz
// lies 0.23 % from 11025, and a measure a little high must not be taken
// for the other.
long likely_rate(double measured) {
    static const long kField[] = {11025, 22050, 44100};
    long best = std::lround(measured / 1000.0) * 1000;
    for (long r : kField) {
        if (std::fabs(measured - static_cast<double>(r)) <
            std::fabs(measured - static_cast<double>(best))) {
            best = r;
        }
    }
    if (best > 0 && std::fabs(measured / static_cast<double>(best) - 1.0) <= 0.002) return best;
    return std::lround(measured / 10.0) * 10;
}

// Level relative to 2^31: that magnitude is 0 dBFS and half of it about -6. Zero has no logarithm
// and gives minus infinity, which compares below any threshold and which json_number turns into
// null.
double dbfs(double value) {
    return value > 0 ? 20 * std::log10(value / 2147483648.0) : -INFINITY;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_number(double v) {
    // JSON has no notation for infinity or NaN, so a peak of complete silence is reported as null.
    return std::isfinite(v) ? format("%.6g", v) : "null";
}

class Report {
  public:
    explicit Report(const Options& o) : o_(o) {}

    void pass(const std::string& name, const std::string& text) { add(name, true, text); }
    void fail(const std::string& name, const std::string& text) { add(name, false, text); }
    // The value is pasted into the object as it stands, so the caller has to pass finished JSON: a
    // number, null or an object. Only the key is quoted here.
    void fact(const std::string& key, const std::string& json_value) {
        facts_.emplace_back(key, json_value);
    }
    // Takes the rate of the peripheral, not the ALSA rate; end() multiplies it by 4. As long as it
    // is 0, no configuration is printed.
    void suggest(long peripheral_rate) { suggested_ = peripheral_rate; }

    [[noreturn]] void end(int code) {
        end_step();
        found.restore();
        if (o_.json) {
            std::string out = "{\"device\":" + json_text(o_.device) +
                              ",\"cs_gpio\":" + std::to_string(o_.cs_gpio) + ",\"checks\":[";
            for (std::size_t i = 0; i < checks_.size(); ++i) {
                out += (i ? "," : "") + std::string("{\"name\":") + json_text(checks_[i].name) +
                       ",\"ok\":" + (checks_[i].ok ? "true" : "false") +
                       ",\"text\":" + json_text(checks_[i].text) + "}";
            }
            out += "]";
            for (const auto& f : facts_) out += "," + json_text(f.first) + ":" + f.second;
            if (suggested_ > 0) {
                out += ",\"peripheral_rate\":" + std::to_string(suggested_) +
                       ",\"alsa_rate\":" + std::to_string(4 * suggested_);
            }
            out += ",\"exit\":" + std::to_string(code) + "}\n";
            std::fputs(out.c_str(), stdout);
        } else if (suggested_ > 0) {
            std::printf(
                "\nTo use it, put this in /etc/asound.conf or ~/.asoundrc:\n"
                "pcm.orvane {\n"
                "    type orvane\n"
                "    device \"%s\"\n"
                "    cs_gpio %ld\n"
                "    rate %ld\n"
                "}\n"
                "and record with orvane-record:\n"
                "orvane-record -D %s --cs-gpio %ld -r %ld take.wav\n",
                o_.device.c_str(), o_.cs_gpio, 4 * suggested_, o_.device.c_str(), o_.cs_gpio,
                4 * suggested_);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "orvane-probe: cannot write standard output: %s\n",
                         std::strerror(errno));
            std::_Exit(kOther);
        }
        std::_Exit(code);
    }

  private:
    void add(const std::string& name, bool ok, const std::string& text) {
        checks_.push_back({name, ok, text});
        if (!o_.json) {
            std::printf("%-8s %-4s %s\n", name.c_str(), ok ? "ok" : "FAIL", text.c_str());
            std::fflush(stdout);  // each line as it is found, into a pipe too
        }
    }

    // A reference, so the options must outlive the report; main declares them in that order.
    const Options& o_;
    std::vector<Check> checks_;
    std::vector<std::pair<std::string, std::string>> facts_;
    long suggested_ = 0;
};

// The node: there, a character device, ours to read and write, spidev, free.
void check_node(const Options& o, Report& r) {
    const char* dev = o.device.c_str();
    struct stat st {};
    if (stat(dev, &st) != 0) {
        r.fail("node", format("%s: %s: enable spidev for this SPI bus (a device tree overlay, "
                              "or spidev bound to the chip select) and check the bus and chip "
                              "numbers (ls /dev/spidev*)",
                              dev, std::strerror(errno)));
        r.end(kNoNode);
    }
    if (!S_ISCHR(st.st_mode)) {
        r.fail("node", format("%s is not a character device: name the spidev node "
                              "(ls /dev/spidev*)",
                              dev));
        r.end(kNotSpidev);
    }
    if (access(dev, R_OK | W_OK) != 0) {
        const group* g = getgrgid(st.st_gid);
        const std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
        if ((st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP) && st.st_gid != 0) {
            r.fail("node", format("may not read and write %s: it belongs to group %s; join it "
                                  "(sudo usermod -aG %s $USER, then log in again)",
                                  dev, name.c_str(), name.c_str()));
        } else {
            // Never the root group: joining it gives far more than the node.
            r.fail("node", format("may not read and write %s (mode %04o, group %s): a udev "
                                  "rule must give a group of its own read and write access to "
                                  "it, e.g. SUBSYSTEM==\"spidev\", GROUP=\"spi\", MODE=\"0660\" "
                                  "in /etc/udev/rules.d/60-spidev.rules, then join that group",
                                  dev, static_cast<unsigned>(st.st_mode & 07777), name.c_str()));
        }
        r.end(kNoAccess);
    }
    const int fd = open(dev, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        r.fail("node", format("cannot open %s: %s", dev, std::strerror(errno)));
        r.end(errno == EACCES || errno == EPERM ? kNoAccess : kOther);
    }
    std::uint8_t mode = 0;
    if (ioctl(fd, SPI_IOC_RD_MODE, &mode) != 0) {
        const int err = errno;
        close(fd);
        r.fail("node", format("%s does not answer as a spidev node (SPI_IOC_RD_MODE: %s): name "
                              "the spidev node of the peripheral's bus (ls /dev/spidev*)",
                              dev, std::strerror(err)));
        r.end(kNotSpidev);
    }
    // The settings as spi-config -q shows them; the library sets its own.
    std::uint8_t bits = 0;
    std::uint32_t speed = 0;
    ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &bits);
    ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed);
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    r.pass("node", format("%s: a spidev node (mode %u, %u bits, %u Hz now), read and write "
                          "allowed",
                          dev, mode, bits == 0 ? 8u : bits, speed));
    if (!free) {
        r.fail("lock", format("%s is captured by another process: one process at a time may "
                              "capture from it; end it (fuser -v %s) and run the probe again",
                              dev, dev));
        r.end(kBusy);
    }
    r.pass("lock", "nobody else captures from " + o.device);

    long bufsiz = 0;
    const std::string text = first_line("/sys/module/spidev/parameters/bufsiz");
    if (cli::parse_long(text, 1, 1L << 30, &bufsiz)) {
        const long pieces = (8004 + bufsiz - 1) / bufsiz;
        r.pass("bufsiz", format("spidev reads up to %ld bytes at a time: the longest frame "
                                "(8004 bytes) takes %ld read%s",
                                bufsiz, pieces, pieces == 1 ? "" : "s"));
        r.fact("spidev_bufsiz", std::to_string(bufsiz));
        known_bufsiz = bufsiz;
    } else {
        // A read that long is refused before anything goes over the bus
        // when bufsiz is below it; else it clocks out bytes nobody is
        // selected to hear.
        const int probe = open(dev, O_RDWR | O_CLOEXEC);
        std::vector<std::uint8_t> frame(8004);
        const bool refused =
            probe >= 0 && read(probe, frame.data(), frame.size()) < 0 && errno == EMSGSIZE;
        if (probe >= 0) close(probe);
        if (refused) known_bufsiz = -1;
        r.pass("bufsiz", refused ? "spidev's bufsiz is not readable, and it refuses a read of "
                                   "8004 bytes (the longest frame): long frames will be lost"
                                 : "spidev's bufsiz is not readable: the library reads what it "
                                   "allows");
    }
}

// The line: sysfs GPIO, a chip that holds it; then the library's own init,
// which exports it and makes it an output.
void check_line_and_init(const Options& o, Report& r) {
    struct stat st {};
    if (stat("/sys/class/gpio", &st) != 0) {
        r.fail("gpio",
               "/sys/class/gpio is missing: the kernel needs CONFIG_GPIO_SYSFS, which "
               "liborvane drives the chip-select line through");
        r.end(kNoGpioSysfs);
    }
    r.pass("gpio", "/sys/class/gpio is there");
    const std::vector<Chip> chips = gpio_chips();
    const Chip* holder = nullptr;
    for (const Chip& c : chips) {
        if (o.cs_gpio >= c.base && o.cs_gpio < c.base + c.ngpio) holder = &c;
    }
    if (holder == nullptr) {
        std::string listed, hint;
        for (const Chip& c : chips) {
            listed += format("%s%s (%s, lines %ld-%ld)", listed.empty() ? "" : ", ", c.name.c_str(),
                             c.label.c_str(), c.base, c.base + c.ngpio - 1);
            if (hint.empty() && o.cs_gpio < c.ngpio && c.base > 0) {
                hint = format(
                    "; numbers are global: the board's pin %ld is likely line %ld "
                    "(%ld + %ld on %s): try --cs-gpio %ld",
                    o.cs_gpio, c.base + o.cs_gpio, c.base, o.cs_gpio, c.name.c_str(),
                    c.base + o.cs_gpio);
            }
        }
        r.fail("line", format("no GPIO chip holds line %ld (chips: %s)%s", o.cs_gpio,
                              listed.empty() ? "none" : listed.c_str(), hint.c_str()));
        r.end(kNoChip);
    }
    r.pass("line", format("line %ld is offset %ld of %s (%s)", o.cs_gpio, o.cs_gpio - holder->base,
                          holder->name.c_str(), holder->label.c_str()));

    found.take(o.cs_gpio);
    // The library's shell keeps a refused write's errno to itself: whether
    // the files are ours to write is asked here, first.
    {
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(o.cs_gpio);
        const std::string file = found.exported ? dir + "/direction" : "/sys/class/gpio/export";
        if (access(file.c_str(), W_OK) != 0 && errno == EACCES) {
            struct stat fs {};
            ::stat(file.c_str(), &fs);
            const group* g = getgrgid(fs.st_gid);
            r.fail(
                "output",
                format("may not write %s (mode %04o, group %s), which making line %ld an "
                       "output takes: give a group of its own write access to the GPIO "
                       "files (a udev rule or the board's gpio group), join it and log in "
                       "again",
                       file.c_str(), static_cast<unsigned>(fs.st_mode & 07777),
                       g != nullptr ? g->gr_name : std::to_string(fs.st_gid).c_str(), o.cs_gpio));
            r.end(kLineUnusable);
        }
    }
    if (found.exported) {
        r.pass("exported",
               format("line %ld was exported before the probe ran (direction \"%s\"): a "
                      "start-up script or another program did it; check that nothing else "
                      "drives it while liborvane does (fuser -v /sys/class/gpio/gpio%ld/value)",
                      o.cs_gpio, found.direction.c_str(), o.cs_gpio));
    }
    begin_step("output", 10);
    const int code = orvane_init(o.device.c_str(), static_cast<int>(o.cs_gpio), on_samples);
    const int err = errno;
    end_step();
    if (code == ORVANE_ERR_CS_PIN_OPEN) {
        const std::string dir = "/sys/class/gpio/gpio" + std::to_string(o.cs_gpio);
        const std::string direction = first_line(dir + "/direction");
        if (stat(dir.c_str(), &st) != 0) {
            r.fail("output", format("line %ld could not be exported (%s): is it claimed by a "
                                    "driver or another user (cat /sys/kernel/debug/gpio)?",
                                    o.cs_gpio, std::strerror(err)));
        } else if (!direction.empty() && direction != "out") {
            r.fail("output", format("line %ld stays an input (direction reads \"%s\"): a "
                                    "driver or the pin's function holds it; free the pin in the "
                                    "device tree",
                                    o.cs_gpio, direction.c_str()));
        } else {
            r.fail("output", format("line %ld cannot be set as an output or written (%s): "
                                    "check that you may write its files (often the gpio group)",
                                    o.cs_gpio, std::strerror(err)));
        }
        r.end(kLineUnusable);
    }
    if (code != ORVANE_SUCCESS) {
        r.fail("init", format("orvane_init failed with code %d (%s)", code, std::strerror(err)));
        r.end(code == ORVANE_ERR_SPI_OPEN && err == EBUSY ? kBusy : kOther);
    }
    r.pass("output", format("line %ld is exported and reads back as an output", o.cs_gpio));
}

// The share of the peripheral's own samples at full scale, from frames read
// here over the protocol, as the library reads them but before its spike
// filter (which takes a run at full scale apart) and interpolation: the
// chip-select line low, the length word, the payload in pieces spidev
// takes, the line high, 10 ms, for half a second. -1 when nothing came.
double clipped_at_the_peripheral(const Options& o) {
    const std::string value = "/sys/class/gpio/gpio" + std::to_string(o.cs_gpio) + "/value";
    const int node = open(o.device.c_str(), O_RDWR | O_CLOEXEC);
    const int cs = open(value.c_str(), O_WRONLY | O_CLOEXEC);
    std::uint64_t samples = 0, clipped = 0;
    const std::size_t piece = known_bufsiz > 0 ? static_cast<std::size_t>(known_bufsiz) : 4096;
    std::vector<std::uint8_t> frame(8000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (node >= 0 && cs >= 0 && std::chrono::steady_clock::now() < until) {
        if (pwrite(cs, "0", 1, 0) != 1) break;
        std::uint8_t word[4] = {};
        std::size_t length = 0;
        if (read(node, word, 4) == 4) {
            length = static_cast<std::size_t>(word[0]) | static_cast<std::size_t>(word[1]) << 8 |
                     static_cast<std::size_t>(word[2]) << 16 |
                     static_cast<std::size_t>(word[3]) << 24;
        }
        bool whole = length > 0 && length <= frame.size() && length % 4 == 0;
        for (std::size_t at = 0; whole && at < length;) {
            const std::size_t n = std::min(piece, length - at);
            whole = read(node, frame.data() + at, n) == static_cast<ssize_t>(n);
            at += n;
        }
        if (pwrite(cs, "1", 1, 0) != 1) break;
        for (std::size_t i = 0; whole && i + 4 <= length; i += 4) {
            const std::uint32_t u = static_cast<std::uint32_t>(frame[i]) |
                                    static_cast<std::uint32_t>(frame[i + 1]) << 8 |
                                    static_cast<std::uint32_t>(frame[i + 2]) << 16 |
                                    static_cast<std::uint32_t>(frame[i + 3]) << 24;
            ++samples;
            clipped += u == 0x7fffffffu || u == 0x80000000u || u == 0x80000001u;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (node >= 0) close(node);
    if (cs >= 0) close(cs);
    return samples > 0 ? static_cast<double>(clipped) / static_cast<double>(samples) : -1;
}

// What the deliveries measured.
struct Measures {
    std::vector<std::int32_t> sizes;  // sorted
    double rate = 0, mean = 0, rms = 0, ac_rms = 0, clipped = 0;
};

// Runs capture for the seconds asked, counting the length words the library
// refused: any is a protocol fault.
void record_deliveries(const Options& o, Report& r) {
    WarningCounter warnings;
    warnings.begin();
    begin_step("capture", o.seconds + 10);
    if (const int rc = orvane_start_capture(); rc != ORVANE_SUCCESS) {
        warnings.end();
        r.fail("capture", format("orvane_start_capture failed with code %d", rc));
        r.end(kOther);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    orvane_stop_capture();  // joins the capture thread: what it saw is ours now
    end_step();
    const long refused = warnings.end();
    r.fact("refused_length_words", std::to_string(refused));
    if (refused > 0) {
        r.fail("protocol",
               format("%ld poll%s announced a frame longer than a frame may hold (liborvane "
                      "refused %s and warned; the warnings are counted here): the length words "
                      "are corrupt; check MISO and SCK wiring, their length and ground, and "
                      "that the peripheral uses SPI mode 3",
                      refused, refused == 1 ? "" : "s", refused == 1 ? "it" : "them"));
        r.end(kProtocol);
    }
}

// Too few deliveries: spidev refused the reads, or the peripheral sends
// nothing.
void check_deliveries_came(const Options& o, Report& r) {
    const std::size_t n = seen.deliveries;
    if (n < 3 && known_bufsiz < 0) {
        r.fail("capture", format("%zu deliveries in %.1f s: spidev refuses the reads of whole "
                                 "frames as too long (EMSGSIZE) and its bufsiz cannot be read, "
                                 "so the library cannot split them: make "
                                 "/sys/module/spidev/parameters/bufsiz readable, or raise "
                                 "bufsiz to 8192 (spidev.bufsiz=8192 on the kernel command "
                                 "line, or options spidev bufsiz=8192 in /etc/modprobe.d)",
                                 n, o.seconds));
        r.end(kNoSamples);
    }
    if (n < 3) {
        r.fail("capture", format("%zu deliveries in %.1f s: the peripheral sends nothing; check "
                                 "that it is powered, that MISO and the chip select are wired "
                                 "to it, and that it runs",
                                 n, o.seconds));
        r.end(kNoSamples);
    }
}

// The peripheral's rate from the first n deliveries. A delivery carries
// the frame of the poll before it (the spike filter answers with the
// previous frame), sampled between the two polls before it: by delivery k,
// what was sampled from the first poll to poll k - 1 has come. The rate is
// the slope of a least-squares line through those totals against the
// deliveries' times, not the first and last alone: a loaded machine late
// with one delivery by a few milliseconds moves a rate over 3 s by some
// 0.2 %, as far as 11,000 Hz lies from 11,025, where the line over every
// delivery moves by a small part of that.
double sending_rate(std::size_t n) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0, carried = 0;
    std::size_t points = 0;
    for (std::size_t k = 1; k < n; ++k) {
        if (k >= 2) carried += seen.sizes[k];
        const double x = static_cast<double>(seen.at_ns[k - 1] - seen.at_ns[0]) * 1e-9;
        const double y = k >= 2 ? carried / 4 : 0;  // peripheral samples
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        ++points;
    }
    const auto p = static_cast<double>(points);
    const double spread = p * sxx - sx * sx;
    return spread > 0 ? (p * sxy - sx * sy) / spread : 0;
}

// The deliveries' pace, sizes and levels, also as facts of the report.
Measures measure(const Options& o, Report& r) {
    const std::size_t n = seen.deliveries;
    Measures m;
    m.sizes.assign(seen.sizes.begin(), seen.sizes.begin() + n);
    std::sort(m.sizes.begin(), m.sizes.end());
    const std::vector<std::int32_t>& sizes = m.sizes;
    const double rate = m.rate = sending_rate(n);
    const double span = static_cast<double>(seen.at_ns[n - 1] - seen.at_ns[0]) * 1e-9;
    const double per_second = span > 0 ? (n - 1) / span : 0;
    const auto total = static_cast<double>(seen.samples);
    const double mean = m.mean = seen.sum / total;
    const double rms = m.rms = std::sqrt(seen.sum_squares / total);
    // What moves: the RMS without the DC part, which a stuck MISO has all of.
    const double ac_rms = m.ac_rms =
        std::sqrt(std::max(0.0, seen.sum_squares / total - mean * mean));
    m.clipped = static_cast<double>(seen.clipped) / total;
    r.pass("capture", format("%.1f s: %.0f deliveries a second, %d/%d/%d samples each "
                             "(min/median/max)",
                             o.seconds, per_second, sizes.front(), sizes[n / 2], sizes.back()));
    r.fact("deliveries_per_second", json_number(per_second));
    r.fact("samples_per_delivery", format("{\"min\":%d,\"median\":%d,\"max\":%d}", sizes.front(),
                                          sizes[n / 2], sizes.back()));
    r.fact("measured_rate", json_number(rate));
    r.fact("peak_dbfs", json_number(dbfs(static_cast<double>(seen.peak))));
    r.fact("rms_dbfs", json_number(dbfs(rms)));
    r.fact("ac_rms_dbfs", json_number(dbfs(ac_rms)));
    r.fact("dc_offset", json_number(mean / 2147483648.0));
    r.fact("clipped_samples", std::to_string(seen.clipped));
    return m;
}

// Whether the frame cycle carries what the peripheral sends, and at what
// rate it sends.
void check_cycle_and_rate(const Measures& m, Report& r) {
    const std::size_t n = m.sizes.size();
    const std::vector<std::int32_t>& sizes = m.sizes;
    const double rate = m.rate;
    // A frame of 1000 samples is the most a cycle delivers whole (4000 after
    // the fourfold rate). A late cycle may fill one now and then and catch
    // up; a peripheral that fills a quarter of them is faster than the cycle.
    const auto full = static_cast<std::size_t>(
        std::count_if(sizes.begin(), sizes.end(), [](std::int32_t k) { return k >= 4000; }));
    if (4 * full > n && known_bufsiz > 0 && known_bufsiz < 4096) {
        const long pieces = (8004 + known_bufsiz - 1) / known_bufsiz;
        r.fail("cycle", format("frames reach 1000 samples, the most a cycle delivers whole, "
                               "because spidev's bufsiz (%ld bytes) splits each frame into up "
                               "to %ld reads: raise bufsiz to 8192 (spidev.bufsiz=8192 on the "
                               "kernel command line, or options spidev bufsiz=8192 in "
                               "/etc/modprobe.d) before lowering the peripheral's rate",
                               known_bufsiz, pieces));
        r.end(kTooFast);
    }
    if (4 * full > n) {
        r.fail("cycle", format("frames reach 1000 samples, the most a cycle delivers whole: the "
                               "peripheral sends faster than the frame cycle carries (over about "
                               "%.0f Hz, samples are lost); lower its rate",
                               rate));
        r.end(kTooFast);
    }
    r.pass("cycle", format("frames of up to %d samples, of the 1000 a cycle delivers whole (%zu "
                           "of %zu frames full)",
                           sizes.back() / 4, full, n));
    const long likely = likely_rate(rate);
    r.pass("rate", format("the peripheral sends %ld Hz (measured %.1f Hz): the ALSA rate is "
                          "%ld",
                          likely, rate, 4 * likely));
    r.suggest(likely);
}

// The signal's levels: silence or a stuck line, then clipping, measured at
// the peripheral too.
void check_signal(const Options& o, const Measures& m, Report& r) {
    const double mean = m.mean, rms = m.rms, ac_rms = m.ac_rms, clipped = m.clipped;
    const std::string levels =
        format("peak %.1f dBFS, RMS %.1f dBFS, DC offset %.2f %% of full scale, %llu clipped",
               dbfs(static_cast<double>(seen.peak)), dbfs(rms), 100 * mean / 2147483648.0,
               static_cast<unsigned long long>(seen.clipped));
    if (dbfs(ac_rms) < -80) {
        if (dbfs(std::fabs(mean)) >= -80) {
            r.fail("signal", levels + format(": every sample holds one level (%.1f dBFS), "
                                             "nothing moves: MISO is stuck or the converter "
                                             "does not sample; check MISO's wiring and the "
                                             "peripheral's clock",
                                             dbfs(std::fabs(mean))));
        } else {
            r.fail("signal", levels +
                                 ": silence; check the microphone, its supply and the "
                                 "peripheral's gain");
        }
        r.end(kSilent);
    }
    begin_step("clipping", 10);
    const double at_peripheral = clipped_at_the_peripheral(o);
    end_step();
    r.fact("clipped_at_peripheral", json_number(at_peripheral));
    if (clipped > 0.001 || at_peripheral > 0.001) {
        r.fail("signal",
               levels + format(" (%.2f %% of what was delivered; %.2f %% of the peripheral's own "
                               "samples, read before the library's filter): the signal clips; "
                               "lower the peripheral's gain",
                               100 * clipped, 100 * std::max(at_peripheral, 0.0)));
        r.end(kClipping);
    }
    r.pass("signal", levels);
}

void capture(const Options& o, Report& r) {
    record_deliveries(o, r);
    check_deliveries_came(o, r);
    const Measures m = measure(o, r);
    check_cycle_and_rate(m, r);
    check_signal(o, m, r);
}

// MOSI wired to MISO: one full-duplex transfer of a pattern that every
// byte value and both alternating bit patterns are in, at the library's
// mode, word size and clock, must come back as it went.
void check_loopback(const Options& o, Report& r) {
    const int fd = open(o.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        r.fail("loopback", format("cannot open %s: %s", o.device.c_str(), std::strerror(errno)));
        r.end(kOther);
    }
    std::uint8_t mode = SPI_MODE_3, bits = 8;
    std::uint32_t speed = 3000000;
    std::vector<std::uint8_t> tx(512), rx(512, 0);
    for (std::size_t i = 0; i < 256; ++i) tx[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 256; i < tx.size(); ++i) tx[i] = i % 2 ? 0x5a : 0xa5;
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx.data());
    t.rx_buf = reinterpret_cast<std::uintptr_t>(rx.data());
    t.len = static_cast<std::uint32_t>(tx.size());
    const bool set = ioctl(fd, SPI_IOC_WR_MODE, &mode) == 0 &&
                     ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) == 0 &&
                     ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) == 0;
    const int done = set ? ioctl(fd, SPI_IOC_MESSAGE(1), &t) : -1;
    const int err = errno;
    close(fd);
    if (done != static_cast<int>(tx.size())) {
        r.fail("loopback", format("the full-duplex transfer failed (%s): the driver or the "
                                  "controller refuses it (see dmesg)",
                                  std::strerror(err)));
        r.end(kLoopback);
    }
    std::size_t wrong = 0, first = tx.size();
    for (std::size_t i = 0; i < tx.size(); ++i) {
        if (rx[i] != tx[i] && wrong++ == 0) first = i;
    }
    if (wrong > 0) {
        r.fail("loopback",
               format("%zu of %zu bytes came back wrong (the first at byte %zu: sent 0x%02x, "
                      "read 0x%02x): with MOSI wired to MISO they come back as sent; check "
                      "that wire, the pins' function (the SPI pins in the device tree) and the "
                      "clock; all 0xff or 0x00 is a MISO that nothing drives",
                      wrong, tx.size(), first, tx[first], rx[first]));
        r.end(kLoopback);
    }
    r.pass("loopback", format("%zu bytes came back as sent at 3 MHz, mode 3: the controller "
                              "and its pins work; when a capture then gets nothing, look at "
                              "the peripheral and its chip select",
                              tx.size()));
    r.end(kGood);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    json_output.store(o.json);
    std::thread(watch_steps).detach();
    Report report(o);
    begin_step("node", 10);
    check_node(o, report);
    end_step();
    if (o.loopback) {
        begin_step("loopback", 10);
        check_loopback(o, report);
    }
    check_line_and_init(o, report);
    capture(o, report);
    report.end(kGood);
}
