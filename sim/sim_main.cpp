// orvane-sim: runs a program against a simulated board. The board holds
// /dev/spidev0.0 and a sysfs GPIO chip-select line; a peripheral in this
// process samples a WAV file or a tone in real time and answers the
// program's polls. Exits with the program's exit status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "cli.h"
#include "orvane.h"
#include "peripheral.h"
#include "wav.h"

extern char** environ;

namespace {

const char* const kUsage =
    "usage: orvane-sim [options] [--] COMMAND [ARG...]\n"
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
    "  --cs-gpio N          chip-select GPIO line (default 25)\n"
    "  --rate HZ            the peripheral's sample rate (default 4000)\n"
    "  --input FILE         play a mono PCM WAV file (16-bit samples land in the\n"
    "                       upper bits of each 32-bit word)\n"
    "  --loop               play the input again when it ends (default: stop)\n"
    "  --tone HZ            play a sine tone (the default, 440 Hz)\n"
    "  --amplitude A        tone amplitude, 0 to 1 of full scale (default 0.25)\n"
    "  --frames all|N       answer each poll with everything buffered (at most\n"
    "                       1000 samples; the default) or exactly N samples\n"
    "  --spikes PER_SECOND  inject isolated impulse spikes (default 0)\n"
    "  --seed N             seed of the spike positions (default 1)\n"
    "  --record-sent FILE   write every sample sent to FILE (32-bit WAV)\n"
    "  --no-bus-time        answer at once instead of at the bus's speed\n"
    "  --help, --version\n";

[[noreturn]] void usage_error(const std::string& message) {
    cli::usage_error("orvane-sim", kUsage, message);
}

bool read_input(const std::string& path, int rate_hz, std::vector<std::int32_t>* samples) {
    int file_rate = 0;
    if (!wav::read_mono("orvane-sim", path, samples, &file_rate)) return false;
    if (file_rate != rate_hz) {
        std::fprintf(stderr, "orvane-sim: note: %s is %d Hz, played at %d Hz\n", path.c_str(),
                     file_rate, rate_hz);
    }
    return true;
}

volatile sig_atomic_t child_pid = 0;

void forward_signal(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
    sim::PeripheralConfig config;
    long cs_gpio = 25;
    std::string input, sent_path;
    bool tone_given = false;
    bool bus_time = true;

    int i = 1;
    auto value = [&](const char* option) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(option) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        long n = 0;
        double d = 0;
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("orvane-sim %s\n", orvane_libversion());
            return 0;
        } else if (arg == "--cs-gpio") {
            if (!cli::parse_long(value("--cs-gpio"), 0, 100000, &cs_gpio)) {
                usage_error("--cs-gpio takes a line number");
            }
        } else if (arg == "--rate") {
            if (!cli::parse_long(value("--rate"), 1, 400000, &n)) {
                usage_error("--rate takes a rate in Hz from 1 to 400000");
            }
            config.rate_hz = static_cast<int>(n);
        } else if (arg == "--input") {
            input = value("--input");
        } else if (arg == "--loop") {
            config.loop = true;
        } else if (arg == "--tone") {
            if (!cli::parse_double(value("--tone"), 0.0, 1e6, &config.tone_hz)) {
                usage_error("--tone takes a frequency in Hz");
            }
            tone_given = true;
        } else if (arg == "--amplitude") {
            if (!cli::parse_double(value("--amplitude"), 0.0, 1.0, &config.amplitude)) {
                usage_error("--amplitude takes a value from 0 to 1");
            }
        } else if (arg == "--frames") {
            const std::string v = value("--frames");
            if (v == "all") {
                config.frame_samples = 0;
            } else if (cli::parse_long(v, 1, 2000, &n)) {
                config.frame_samples = static_cast<int>(n);
            } else {
                usage_error("--frames takes 'all' or a sample count from 1 to 2000");
            }
        } else if (arg == "--spikes") {
            if (!cli::parse_double(value("--spikes"), 0.0, 1e6, &d)) {
                usage_error("--spikes takes a rate per second");
            }
            config.spikes_per_second = d;
        } else if (arg == "--seed") {
            if (!cli::parse_long(value("--seed"), 0, 0xffffffffL, &n))
                usage_error("--seed takes a number");
            config.seed = static_cast<std::uint32_t>(n);
        } else if (arg == "--record-sent") {
            sent_path = value("--record-sent");
        } else if (arg == "--no-bus-time") {
            bus_time = false;
        } else if (arg.rfind("-", 0) == 0) {
            usage_error("unknown option " + arg);
        } else {
            break;
        }
    }
    if (i >= argc) usage_error("no command to run");
    config.keep_sent = !sent_path.empty();
    if (!input.empty() && tone_given) usage_error("--input and --tone exclude each other");
    if (!input.empty() && !read_input(input, config.rate_hz, &config.input)) return 1;
    if (!input.empty() && config.input.empty()) {
        std::fprintf(stderr, "orvane-sim: %s holds no samples\n", input.c_str());
        return 1;
    }

    board::Board::Config board_config;
    board_config.cs_gpio = static_cast<int>(cs_gpio);
    board_config.require_preload = false;
    board_config.bus_time = bus_time;
    board_config.log_transfers = false;  // counters only: memory stays flat
    board::Board board(board_config);
    sim::Peripheral peripheral(config);
    board.set_responder([&peripheral](const board::Request& r) { return peripheral.answer(r); });

    // The command finds the testbed through UMOCKDEV_DIR, which the testbed
    // set in this environment, and the preload that redirects its calls.
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
        preload += ":";
        preload += old;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);

    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);

    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, environ);
    if (spawn_error != 0) {
        std::fprintf(stderr, "orvane-sim: cannot run %s: %s\n", argv[i],
                     std::strerror(spawn_error));
        return 127;
    }
    child_pid = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_pid = 0;

    const sim::PeripheralStats s = peripheral.stats();
    const board::BusSettings bus = board.bus();
    const board::Totals totals = board.totals();
    std::fprintf(stderr,
                 "orvane-sim: transfers %ld, length reads %ld, frames sent %ld, samples sent %ld, "
                 "samples dropped %ld, spikes injected %ld\n"
                 "orvane-sim: bus: mode %d, %d bits per word, %ld Hz; chip-select faults %ld, "
                 "protocol faults %ld%s\n"
                 "orvane-sim: bus time %.3f s%s; reads refused as too long %ld\n",
                 s.transfers, s.length_reads, s.frames_sent, s.samples_sent, s.samples_dropped,
                 s.spikes_injected, bus.mode, bus.bits_per_word, bus.max_speed_hz, s.cs_faults,
                 s.protocol_faults, s.input_ended ? "; the input ended" : "",
                 std::chrono::duration<double>(totals.bus_time).count(),
                 bus_time ? "" : " (not modelled: --no-bus-time)", totals.refused_too_long);
    if (!sent_path.empty() &&
        !wav::write_pcm32("orvane-sim", sent_path, config.rate_hz, peripheral.sent()))
        return 1;

    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
