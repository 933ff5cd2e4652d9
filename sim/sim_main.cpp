// SPDX-License-Identifier: MIT
// orvane-sim: runs a program against a simulated board. The board holds
// /dev/spidev0.0 and a sysfs GPIO chip-select line; a peripheral in this
// process samples a sound file or a tone in real time and answers the
// program's polls. Exits with the program's exit status.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "cli.h"
#include "orvane.h"
#include "peripheral.h"
#include "streams.h"

// Turns the command line into one Options record, builds the streams, the board and the peripheral
// from it in that order, then spawns the command, waits for it and prints the totals. open_streams
// hooks the input and the record into the peripheral's configuration as callbacks, so it has to
// run before the Peripheral is constructed from that configuration. The board passes reads to the
// peripheral on its worker thread while the main thread waits in run. Once the command has ended,
// a stall is released and serving stops before the counters are read. child_pid is shared with the
// signal handler.
extern char** environ;

namespace {

// The defaults quoted here are set elsewhere, in Options and sim::PeripheralConfig; a change to
// one of those needs the same change in this text.
const char* const kUsage =
    "Usage: orvane-sim [OPTION]... [--] COMMAND [ARG]...\n"
    "Runs COMMAND against a simulated board: /dev/spidev0.0 and a sysfs GPIO\n"
    "chip-select line, with a voice peripheral behind the SPI node.\n"
    "\n"
    "The board is as strict as Linux's spidev driver: a read longer than its\n"
    "bufsiz (4096 bytes, in /sys/module/spidev/parameters/bufsiz) fails with\n"
    "EMSGSIZE, and every transfer takes its bytes x 8 / clock of wall time at the\n"
    "clock the program set (3 MHz for liborvane: 21.3 ms for an 8000-byte frame).\n"
    "The peripheral samples its input in real time, keeps up to 16000 samples\n"
    "between polls and answers each poll with a length word and a frame.\n"
    "\n"
    "  --cs-gpio=N          chip-select GPIO line (default 25)\n"
    "  --rate=HZ            the peripheral's sample rate (default 4000)\n"
    "  --input=FILE         play a sound file (any that libsndfile reads: PCM of\n"
    "                       any width in the upper bits of each 32-bit word, float\n"
    "                       scaled to full scale; channels mixed down to one;\n"
    "                       converted to --rate when at another); streamed, so a\n"
    "                       pipe or FIFO works too\n"
    "  --loop               play the input again when it ends (default: stop)\n"
    "  --tone=HZ            play a sine tone (the default, 440 Hz)\n"
    "  --amplitude=A        tone amplitude, of full scale (default 0.25; up to 4,\n"
    "                       over 1 clipped)\n"
    "  --frames=all|N       answer each poll with everything buffered (at most\n"
    "                       1000 samples; the default) or exactly N samples\n"
    "  --spikes=PER_SECOND  inject isolated impulse spikes (default 0)\n"
    "  --seed=N             seed of the spike positions (default 1)\n"
    "  --record-sent=FILE   write every sample sent to FILE (32-bit WAV)\n"
    "  --bad-length-every=N announce 8004 bytes at every Nth poll, more than a\n"
    "                       frame may hold (liborvane warns on standard error)\n"
    "  --stuck-at=WORD      send WORD for every sample (MISO stuck, a dead\n"
    "                       converter): e.g. 0x7f7f7f7f or 0\n"
    "  --stall-after=N      the Nth transfer never returns while COMMAND runs\n"
    "                       (a hung bus)\n"
    "  --exported           the chip-select line is exported already, as\n"
    "                       another program or a start-up script leaves it\n"
    "  --bufsiz=BYTES       spidev's bufsiz: reads longer fail with EMSGSIZE\n"
    "                       (default 4096)\n"
    "  --no-bufsiz-file     /sys/module/spidev/parameters/bufsiz cannot be read\n"
    "  --loopback           MOSI wired to MISO: a full-duplex message (SPI_IOC_MESSAGE)\n"
    "                       reads back what it sent\n"
    "  --no-bus-time        answer at once instead of at the bus's speed\n"
    "  --gpio-chip=BASE:NGPIO:LABEL\n"
    "                       a GPIO chip sysfs lists (repeatable; default one chip,\n"
    "                       0:64:orvane-sim); recent kernels start at 512\n"
    "  --no-gpio-sysfs      a kernel without /sys/class/gpio\n"
    "  --line-stays-input   the chip-select line takes \"out\" and reads back \"in\"\n"
    "  --second-node        a second node, /dev/spidev0.1, on the same bus\n"
    "  --node-mode=MODE     the node's permission bits (octal, e.g. 0600), for a\n"
    "                       command run as another user\n"
    "  -h, --help           this text\n"
    "  --version            the version\n"
    "\n"
    "The command finds in ORVANE_SIM_SAMPLING_START_NS when the peripheral began\n"
    "sampling (CLOCK_MONOTONIC, ns): sample k, from 0, is taken (k + 1) / rate\n"
    "after it.\n"
    "\n"
    "At the end it prints what went over the bus on standard error. Exit status:\n"
    "COMMAND's; 128+N when a signal N ended it; 127 when it could not start; 1\n"
    "when the simulator's own input or output failed; 2 for a usage error.\n";

// Callers rely on this not returning: parse_chip, for one, goes on to use the positions and
// numbers it has just checked.
[[noreturn]] void usage_error(const std::string& message) {
    cli::usage_error("orvane-sim", kUsage, message);
}

// Whether two paths name one file, whatever their spelling (links, "./").
bool same_file(const std::string& a, const std::string& b) {
    // stat follows symbolic links, and device plus inode identify the file behind a path. If
    // either path does not exist the answer is false, so a record file still to be created passes.
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// printf onto the end of `text`.
__attribute__((format(printf, 2, 3))) void append(std::string* text, const char* format, ...) {
    char piece[256];
    va_list args;
    va_start(args, format);
    // Output is cut to 255 characters and a terminating zero, so a long text has to be added in
    // several calls, as report does.
    std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    *text += piece;
}

// Zero while no command is running. The type is one that a signal handler may read while the main
// thread writes it.
volatile sig_atomic_t child_pid = 0;

// Passes a stop signal on to the command, so that this process lives on to collect its status and
// print the report. The test for a positive pid matters: kill(0, sig) would signal this process's
// whole group.
void forward_signal(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

// This process's environment for the command, with umockdev's preload in
// it (the board put its sysfs rules before it): the command finds the
// testbed through UMOCKDEV_DIR, which the testbed set.
// ORVANE_SIM_SAMPLING_START_NS tells a command that measures latency when
// the peripheral began sampling, on CLOCK_MONOTONIC.
std::vector<std::string> command_environment(std::chrono::steady_clock::time_point sampling) {
    // The board's sysfs rules come before umockdev's preload, which hands
    // its writes straight to libc; the rest of the list keeps its order.
    const std::string name = "liborvane-sim-sysfs.so", umockdev = "libumockdev-preload.so.0";
    // The inherited list is split into the sysfs rules and the rest, and umockdev entries are left
    // out because one is put back below. For example,
    // "/u/libumockdev-preload.so.0:/r/liborvane-sim-sysfs.so:/z/a.so" becomes
    // "/r/liborvane-sim-sysfs.so:libumockdev-preload.so.0:/z/a.so".
    std::string preload = "LD_PRELOAD=", rest, rules;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            std::string list = *e + 11;
            for (std::size_t at = 0; at <= list.size();) {
                // The dynamic loader accepts both colons and spaces between entries. Two
                // separators in a row give an empty item, which is skipped.
                std::size_t end = list.find_first_of(": ", at);
                if (end == std::string::npos) end = list.size();
                const std::string item = list.substr(at, end - at);
                // Compares the end of the item, so the library is found under whatever directory
                // it was loaded from. If it is listed twice, the last one is kept.
                if (item.size() >= name.size() &&
                    item.compare(item.size() - name.size(), name.size(), name) == 0) {
                    rules = item;
                } else if (!item.empty() && item.find("libumockdev-preload") == std::string::npos) {
                    rest += ":" + item;
                }
                at = end + 1;
            }
        } else if (std::strncmp(*e, "ORVANE_SIM_SAMPLING_START_NS=", 29) != 0) {
            // Copies the other variables as they are. An inherited sampling start is left out, so
            // the command sees this run's value and not that of an enclosing simulator.
            env.emplace_back(*e);
        }
    }
    // Without any inherited LD_PRELOAD, rules and rest are both empty and the result is just
    // umockdev's library.
    preload += (rules.empty() ? std::string() : rules + ":") + umockdev + rest;
    env.push_back(preload);
    // On Linux steady_clock reads CLOCK_MONOTONIC, so the command can compare this number with its
    // own clock_gettime. At 4000 Hz, sample 0 is taken 250000 ns after it.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sampling.time_since_epoch()).count();
    env.push_back("ORVANE_SIM_SAMPLING_START_NS=" + std::to_string(ns));
    return env;
}

// Starts the command with default signal dispositions and an empty mask,
// whatever this process inherited.
int spawn(char** argv, std::chrono::steady_clock::time_point sampling, pid_t* pid) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    // An exec resets caught signals by itself but leaves ignored ones ignored, and the mask is
    // inherited too. The full default set and the empty mask cover both cases.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn would disregard the two sets stored above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> env = command_environment(sampling);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not change or go away until
    // posix_spawnp has returned. The closing null marks the end of the list.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Looks argv[0] up in PATH when it holds no slash. A failure comes back as an error number in
    // the return value, not in errno, which is why the caller hands rc to strerror.
    const int rc = posix_spawnp(pid, argv[0], nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Codes for the long options start at 256, above any character code, so none can be mistaken for
// the short option 'h'. A new option needs an entry here, a row in kLong, a case in take_option
// and a line in kUsage.
enum {
    kCsGpio = 256,
    kRate,
    kInput,
    kLoop,
    kTone,
    kAmplitude,
    kFrames,
    kSpikes,
    kSeed,
    kRecordSent,
    kNoBusTime,
    kBadLength,
    kGpioChip,
    kNoGpioSysfs,
    kLineStaysInput,
    kNodeMode,
    kStuckAt,
    kStallAfter,
    kExported,
    kSecondNode,
    kBufsiz,
    kNoBufsizFile,
    kLoopback
};

// Holds the parsed command line. The peripheral's part is stored in its own configuration type,
// which open_streams later completes with the callbacks.
struct Options {
    sim::PeripheralConfig peripheral;
    long cs_gpio = 25;
    std::string input, sent_path;
    // tone_given records that the option appeared, because the frequency alone cannot tell:
    // --tone=440 equals the default but still conflicts with --input.
    bool tone_given = false, loop = false, bus_time = true;
    bool chips_given = false, gpio_sysfs = true, line_stays_input = false, exported = false;
    long bufsiz = 4096;
    bool bufsiz_file = true, loopback = false, second_node = false;
    // -1 means that no mode was asked for; take_option refuses negative values, so the two cannot
    // be confused.
    int node_mode = -1;
    // Taken from the board's own default configuration, so the default chip list is not repeated
    // here.
    std::vector<board::Board::Config::Chip> gpio_chips = board::Board::Config{}.gpio_chips;
    // Points into argv and owns nothing.
    char** command = nullptr;
};

// BASE:NGPIO:LABEL
board::Board::Config::Chip parse_chip(const std::string& v) {
    // With no first colon, b is npos as well, so the single test of b below covers both colons.
    // For "512:54:x", a is 3 and b is 6, which gives base 512, 54 lines and label "x".
    const std::size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
    long base = 0, ngpio = 0;
    // b is tested first, so the substr calls run with both positions valid. The last test refuses
    // an empty label: in "0:64:" b is 4 and the length is 5.
    if (b == std::string::npos || !cli::parse_long(v.substr(0, a), 0, 100000, &base) ||
        !cli::parse_long(v.substr(a + 1, b - a - 1), 1, 4096, &ngpio) || b + 1 >= v.size()) {
        usage_error("--gpio-chip takes BASE:NGPIO:LABEL, e.g. 512:54:pinctrl-bcm2711");
    }
    // Everything after the second colon is the label, further colons included.
    return {static_cast<int>(base), static_cast<int>(ngpio), v.substr(b + 1)};
}

// Applies one option, called in the order they are parsed. A repeated option replaces its earlier
// value, except --gpio-chip, which adds to the list. Checks that involve two options wait until
// parse has seen them all.
void take_option(Options& o, int c, const std::string& v) {
    sim::PeripheralConfig& config = o.peripheral;
    long n = 0;
    switch (c) {
        case kCsGpio:
            if (!cli::parse_long(v, 0, 100000, &o.cs_gpio))
                usage_error("--cs-gpio takes a line number");
            break;
        case kRate:
            // The lower bound keeps the rate above zero, since the peripheral divides by it.
            if (!cli::parse_long(v, 1, 400000, &n)) {
                usage_error("--rate takes a rate in Hz from 1 to 400000");
            }
            config.rate_hz = static_cast<int>(n);
            break;
        case kInput:
            if (v.empty()) usage_error("--input takes a file name");
            o.input = v;
            break;
        case kLoop:
            o.loop = true;
            break;
        case kTone:
            if (!cli::parse_double(v, 0.0, 1e6, &config.tone_hz)) {
                usage_error("--tone takes a frequency in Hz");
            }
            o.tone_given = true;
            break;
        case kAmplitude:
            if (!cli::parse_double(v, 0.0, 4.0, &config.amplitude)) {
                usage_error("--amplitude takes a value from 0 to 4 (over 1: clipped)");
            }
            break;
        case kFrames:
            if (v == "all") {
                config.frame_samples = 0;
            } else if (cli::parse_long(v, 1, 2000, &n)) {
                config.frame_samples = static_cast<int>(n);
            } else {
                usage_error("--frames takes 'all' or a sample count from 1 to 2000");
            }
            break;
        case kSpikes:
            if (!cli::parse_double(v, 0.0, 1e6, &config.spikes_per_second)) {
                usage_error("--spikes takes a rate per second");
            }
            break;
        case kSeed:
            if (!cli::parse_long(v, 0, 0xffffffffL, &n)) usage_error("--seed takes a number");
            config.seed = static_cast<std::uint32_t>(n);
            break;
        case kRecordSent:
            if (v.empty()) usage_error("--record-sent takes a file name");
            o.sent_path = v;
            break;
        case kNoBusTime:
            o.bus_time = false;
            break;
        case kBadLength:
            if (!cli::parse_long(v, 1, 1000000, &config.bad_length_every)) {
                usage_error("--bad-length-every takes a number of polls");
            }
            break;
        case kGpioChip:
            // The first --gpio-chip discards the default list; later ones append to what was
            // given.
            if (!o.chips_given) o.gpio_chips.clear();
            o.chips_given = true;
            o.gpio_chips.push_back(parse_chip(v));
            break;
        case kNoGpioSysfs:
            o.gpio_sysfs = false;
            break;
        case kLineStaysInput:
            o.line_stays_input = true;
            break;
        case kStuckAt: {
            char* end = nullptr;
            // strtoul sets errno on overflow but does not clear it on success, so a stale value
            // has to be removed first.
            errno = 0;
            // Base 0 takes the base from the prefix: 0x7f7f7f7f is hexadecimal, 010 is octal 8 and
            // 10 is decimal.
            const unsigned long w = std::strtoul(v.c_str(), &end, 0);
            if (v.empty() || *end != '\0' || errno != 0 || w > 0xffffffffUL) {
                usage_error("--stuck-at takes a 32-bit word, e.g. 0x7f7f7f7f");
            }
            config.stuck = true;
            // Keeps the 32 bits as they are: 0xffffffff becomes -1, while 0x7f7f7f7f stays
            // positive.
            config.stuck_word = static_cast<std::int32_t>(static_cast<std::uint32_t>(w));
            break;
        }
        case kStallAfter:
            if (!cli::parse_long(v, 1, 100000000, &config.stall_after)) {
                usage_error("--stall-after takes a number of transfers");
            }
            break;
        case kExported:
            o.exported = true;
            break;
        case kSecondNode:
            o.second_node = true;
            break;
        case kBufsiz:
            if (!cli::parse_long(v, 1, 1L << 20, &o.bufsiz)) {
                usage_error("--bufsiz takes a number of bytes");
            }
            break;
        case kNoBufsizFile:
            o.bufsiz_file = false;
            break;
        case kLoopback:
            o.loopback = true;
            break;
        case kNodeMode: {
            char* end = nullptr;
            // Read as octal with or without a leading zero: both 600 and 0600 give 384. A digit 8
            // or 9 stops the conversion early and is refused below.
            o.node_mode = static_cast<int>(std::strtol(v.c_str(), &end, 8));
            if (v.empty() || *end != '\0' || o.node_mode < 0 || o.node_mode > 07777) {
                usage_error("--node-mode takes octal permission bits, e.g. 0600");
            }
            break;
        }
    }
}

Options parse(int argc, char** argv) {
    // The all-null row at the end is required: getopt_long finds the end of the table by it.
    static const option kLong[] = {{"cs-gpio", required_argument, nullptr, kCsGpio},
                                   {"rate", required_argument, nullptr, kRate},
                                   {"input", required_argument, nullptr, kInput},
                                   {"loop", no_argument, nullptr, kLoop},
                                   {"tone", required_argument, nullptr, kTone},
                                   {"amplitude", required_argument, nullptr, kAmplitude},
                                   {"frames", required_argument, nullptr, kFrames},
                                   {"spikes", required_argument, nullptr, kSpikes},
                                   {"seed", required_argument, nullptr, kSeed},
                                   {"record-sent", required_argument, nullptr, kRecordSent},
                                   {"no-bus-time", no_argument, nullptr, kNoBusTime},
                                   {"bad-length-every", required_argument, nullptr, kBadLength},
                                   {"stuck-at", required_argument, nullptr, kStuckAt},
                                   {"stall-after", required_argument, nullptr, kStallAfter},
                                   {"exported", no_argument, nullptr, kExported},
                                   {"second-node", no_argument, nullptr, kSecondNode},
                                   {"bufsiz", required_argument, nullptr, kBufsiz},
                                   {"no-bufsiz-file", no_argument, nullptr, kNoBufsizFile},
                                   {"loopback", no_argument, nullptr, kLoopback},
                                   {"gpio-chip", required_argument, nullptr, kGpioChip},
                                   {"no-gpio-sysfs", no_argument, nullptr, kNoGpioSysfs},
                                   {"line-stays-input", no_argument, nullptr, kLineStaysInput},
                                   {"node-mode", required_argument, nullptr, kNodeMode},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, cli::kVersion},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    // '+': the options end at the command.
    const int first =
        cli::parse_options(argc, argv, "orvane-sim", kUsage, orvane_libversion(), "+h", kLong,
                           [&o](int c, const std::string& v) { take_option(o, c, v); });
    // first is the index of the first argument that is not an option, so reaching argc means that
    // no command was given.
    if (first >= argc) usage_error("no command to run");
    if (!o.input.empty() && o.tone_given) usage_error("--input and --tone exclude each other");
    if (o.loop && o.input.empty()) usage_error("--loop plays an --input again");
    // Every input and output is checked before the command starts.
    if (!o.sent_path.empty() && !o.input.empty() && same_file(o.input, o.sent_path)) {
        usage_error("--record-sent names the --input file (" + o.sent_path +
                    "): writing it would destroy what is played");
    }
    // argv ends with a null pointer, so this tail of it is already a complete argument list for
    // posix_spawnp.
    o.command = argv + first;
    return o;
}

// What the simulator plays and records, opened before the command starts;
// null for an input or record it was not asked for. A failure is exit 1.
struct Streams {
    // The callbacks set in open_streams hold plain pointers to this stream and to the record, so
    // this object must stay in place until the board has stopped serving.
    std::unique_ptr<sim::InputStream> input;
    sim::SentRecord sent;
};

// Opens what was asked for and stores the callbacks in o.peripheral. Without --input the input
// callback stays empty, which makes the peripheral generate its tone.
void open_streams(Options& o, Streams& s) {
    std::string error;
    if (!o.input.empty()) {
        s.input = sim::InputStream::open(o.input, o.loop, o.peripheral.rate_hz, &error);
        if (s.input == nullptr) {
            std::fprintf(stderr, "orvane-sim: %s\n", error.c_str());
            std::exit(1);
        }
        // Just a notice: the target rate was already passed to open above.
        if (s.input->rate() != o.peripheral.rate_hz) {
            std::fprintf(stderr, "orvane-sim: note: %s is %d Hz, converted to %d Hz\n",
                         o.input.c_str(), s.input->rate(), o.peripheral.rate_hz);
        }
        if (s.input->channels() > 1) {
            std::fprintf(stderr, "orvane-sim: note: %s has %d channels, mixed down to one\n",
                         o.input.c_str(), s.input->channels());
        }
        o.peripheral.input = [in = s.input.get()](std::int32_t* out) { return in->next(out); };
    }
    if (!o.sent_path.empty()) {
        if (!s.sent.open(o.sent_path, o.peripheral.rate_hz, &error)) {
            std::fprintf(stderr, "orvane-sim: %s\n", error.c_str());
            std::exit(1);
        }
        // Called from the board's worker thread for a frame read in full, so frames cut short do
        // not reach the record.
        o.peripheral.on_sent = [sent = &s.sent](const std::int32_t* samples, std::size_t n) {
            sent->push(samples, n);
        };
    }
}

// The board, which lives until the process ends: nothing is torn down
// under a client that umockdev may still be serving.
board::Board& set_up_board(const Options& o) {
    board::Board::Config c;
    c.cs_gpio = static_cast<int>(o.cs_gpio);
    c.require_preload = false;
    c.bus_time = o.bus_time;
    c.gpio_chips = o.gpio_chips;
    c.gpio_sysfs = o.gpio_sysfs;
    c.line_stays_input = o.line_stays_input;
    // Follows the line chosen with --cs-gpio, whichever of the two options came first, because
    // parsing is over by now.
    if (o.exported) c.exported_lines.push_back(c.cs_gpio);
    c.spidev_bufsiz = o.bufsiz;
    c.bufsiz_file = o.bufsiz_file;
    c.loopback = o.loopback;
    c.second_node = o.second_node;
    c.node_mode = o.node_mode;
    c.log_transfers = false;  // totals only: memory stays flat
    return board::process_board(c);
}

// Runs the command against the board; its wait status.
int run(char** command, sim::Peripheral& peripheral, board::Board& board) {
    // Installed before the command starts; until child_pid is set the handler does nothing.
    cli::on_stop_signals(forward_signal);
    pid_t pid = 0;
    if (const int rc = spawn(command, peripheral.sampling_start(), &pid); rc != 0) {
        std::fprintf(stderr, "orvane-sim: cannot run %s: %s\n", command[0], std::strerror(rc));
        // 127 is the status a shell also gives for a command it cannot find.
        board::finish_process(127);
    }
    child_pid = pid;
    int status = 0;
    // A signal caught during the wait can interrupt it with EINTR. The command is still running
    // then, so the wait starts again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the command has been reaped, the system may give its pid to another process, and a late
    // signal must not be forwarded there.
    child_pid = 0;
    // A read the command left behind may still be with the peripheral, which
    // takes from the input and tells the record of what it sent: it is
    // answered before they are counted and closed; a stalled one returns now.
    peripheral.release_stall();
    // Comes after release_stall, because a read held in the stall could not finish otherwise.
    board.stop_serving();
    return status;
}

// What went over the bus, in one write, so that reports of simulators
// sharing a standard error do not interleave.
void report(const Options& o, const sim::Peripheral& peripheral, const board::Board& board,
            const Streams& streams) {
    // Taken once as a copy under the peripheral's lock, so the figures printed belong together.
    const sim::PeripheralStats s = peripheral.stats();
    const board::BusSettings bus = board.bus();
    const board::Totals totals = board.totals();
    std::string text;
    append(&text,
           "orvane-sim: transfers %ld, length reads %ld, frames sent %ld, samples sent %ld, "
           "samples dropped %ld, spikes injected %ld",
           s.transfers, s.length_reads, s.frames_sent, s.samples_sent, s.samples_dropped,
           s.spikes_injected);
    if (s.bad_lengths != 0) append(&text, "; bad lengths %ld", s.bad_lengths);
    // The bus counts as not opened when all three settings are still negative; a single one that
    // was set is enough to print the line.
    if (bus.mode < 0 && bus.bits_per_word < 0 && bus.max_speed_hz < 0) {
        append(&text, "\norvane-sim: bus: not opened");
    } else {
        append(&text, "\norvane-sim: bus: mode %d, %d bits per word, %ld Hz", bus.mode,
               bus.bits_per_word, bus.max_speed_hz);
    }
    append(&text, "; chip-select faults %ld, protocol faults %ld%s", s.cs_faults, s.protocol_faults,
           s.input_ended ? "; the input ended" : "");
    append(&text,
           "\norvane-sim: bus time %.3f s%s; reads refused as too long %ld; bytes written to "
           "the node %ld",
           std::chrono::duration<double>(totals.bus_time).count(),
           o.bus_time ? "" : " (not modelled: --no-bus-time)", totals.refused_too_long,
           totals.bytes_written);
    if (totals.left_mid_transfer != 0) {
        append(&text, "; the command ended during %ld of its reads", totals.left_mid_transfer);
    }
    // The stream exists when --input was given, so a tone run has no underruns to print.
    if (streams.input != nullptr && streams.input->underruns() != 0) {
        append(&text, "; input underruns %ld", streams.input->underruns());
    }
    text += '\n';
    // The whole text goes out in a single call; printing the pieces one by one would let another
    // process's lines fall between them.
    std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    Streams streams;
    open_streams(o, streams);
    board::Board& board = set_up_board(o);
    // The constructor starts the sampling clock, so time spent on opening files and setting up the
    // board does not count. The command's start-up does: at 4000 Hz the default buffer of 16000
    // samples covers 4 s, and a first poll after 5 s finds 20000 samples due and drops 4000.
    sim::Peripheral peripheral(o.peripheral);
    // The responder refers to a local of main; run stops the serving before that local can go
    // away.
    board.set_responder([&peripheral](const board::Request& r) { return peripheral.answer(r); });
    const int status = run(o.command, peripheral, board);
    report(o, peripheral, board, streams);

    // Follows the shell's convention: an exit status of 3 stays 3, and an end by SIGTERM, signal
    // 15, gives 143.
    int result = 1;
    if (WIFEXITED(status)) result = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
    std::string error;
    if (!streams.sent.finish(&error)) {
        std::fprintf(stderr, "orvane-sim: %s\n", error.c_str());
        // A failed record turns success into 1 but does not hide a failure status of the command
        // itself.
        if (result == 0) result = 1;
    }
    // Possible now because serving has stopped, so the peripheral's input callback, which holds a
    // plain pointer to this stream, is no longer called.
    streams.input.reset();  // the reader thread ends before the process does
    board::finish_process(result);
}
