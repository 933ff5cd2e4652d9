// SPDX-License-Identifier: MIT
// Running the tools of the build as a user would, under the simulator, and
// reading what they leave: shared by the tests of each tool.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tools {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

struct Result {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file of raw 32-bit samples in the host's order, as the library delivers
// them and the examples write them.
inline std::vector<std::int32_t> read_raw_samples(const std::string& path) {
    const std::string bytes = slurp(path);
    std::vector<std::int32_t> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// The monotonic clock, in ns: the one the simulator tells its command the
// sampling start on.
inline std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A path for `name` in this test process's own directory, made with mkdtemp
// on first use (no name another user can guess or plant) and removed with
// what it holds when the process exits.
inline std::string scratch(const std::string& name) {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-tests-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        static std::string made;
        static pid_t maker;
        made = pattern;
        maker = getpid();
        std::atexit([] {
            if (getpid() != maker) return;  // a forked child leaves it to its parent
            nftw(
                made.c_str(),
                [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
        return pattern;
    }();
    return dir + "/" + name;
}

// How a tool of the build is started: directly, or under the emulator of a
// cross build (its words separated by '|').
inline Words tool(const char* path) {
    Words command;
    std::string prefix = ORVANE_TOOL_PREFIX;
    std::size_t at = 0;
    while (!prefix.empty() && at <= prefix.size()) {
        const std::size_t end = std::min(prefix.find('|', at), prefix.size());
        if (end > at) command.push_back(prefix.substr(at, end - at));
        at = end + 1;
    }
    command.push_back(path);
    return command;
}

inline Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Words sim(const Words& options) {
    return tool(ORVANE_SIM) + options + Words{"--"};
}
inline Words record(const Words& options) {
    return tool(ORVANE_RECORD) + options;
}

// The words as one shell command line.
inline std::string shell(const Words& words) {
    std::string line;
    for (const std::string& w : words) {
        std::string quoted = "'";
        for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "" : " ") + quoted + "'";
    }
    return line;
}

struct Child {
    pid_t pid = -1;
    std::string out, err;
};

inline Child start(const Words& args) {
    Child c;
    c.out = scratch("stdout-" + std::to_string(reinterpret_cast<std::uintptr_t>(&c)));
    c.err = c.out + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

inline Result finish(const Child& c) {
    Result r;
    if (c.pid > 0) {
        int status = 0;
        rusage usage{};
        wait4(c.pid, &status, 0, &usage);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kib = usage.ru_maxrss;
    }
    r.out = slurp(c.out);
    r.err = slurp(c.err);
    unlink(c.out.c_str());
    unlink(c.err.c_str());
    return r;
}

inline Result run(const Words& args) {
    return finish(start(args));
}

inline Result sh(const std::string& script) {
    return run({"/bin/sh", "-c", script});
}

struct Wav {
    int rate = 0, channels = 0;
    std::vector<std::int32_t> samples;
};

inline Wav read_wav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));  // interleaved
    sf_readf_int(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

// The number of frames Python's wave module reads from a file; -1 when it
// refuses the file.
inline long python_frames(const std::string& path) {
    const Result r = run({"python3", "-c",
                          "import sys, wave\nw = wave.open(sys.argv[1])\n"
                          "print(len(w.readframes(w.getnframes())) // 4)",
                          path});
    return r.status == 0 ? std::atol(r.out.c_str()) : -1;
}

inline off_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The data length a WAV header announces, or -1.
inline long header_samples(const std::string& path) {
    const std::string head = slurp(path).substr(0, 44);
    if (head.size() < 44) return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data() + 40);
    const std::uint32_t bytes = static_cast<std::uint32_t>(b[0]) |
                                static_cast<std::uint32_t>(b[1]) << 8 |
                                static_cast<std::uint32_t>(b[2]) << 16 |
                                static_cast<std::uint32_t>(b[3]) << 24;  // little-endian
    return static_cast<long>(bytes / 4);
}

// The frequency with the most energy, by a scan of DFT bins.
inline double dominant_frequency(const std::vector<std::int32_t>& s, std::size_t from,
                                 std::size_t n, int rate) {
    double best_f = 0, best_p = -1;
    for (double f = 50; f <= 3000; f += 2) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 2 * M_PI * f * static_cast<double>(i) / rate;
            re += s[from + i] * std::cos(w);
            im += s[from + i] * std::sin(w);
        }
        const double p = re * re + im * im;
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    return best_f;
}

// A tone as a sound file of libsndfile's `format`, `channels` alike.
inline void write_tone(const std::string& path, int format, int channels, int rate, double hz,
                       double amplitude, double seconds) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<double> frames;
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
        for (int c = 0; c < channels; ++c) {
            frames.push_back(amplitude * std::sin(2 * M_PI * hz * i / rate));
        }
    }
    sf_writef_double(f, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(f);
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
// The 44-byte header of a mono PCM WAV of `bits` per sample.
inline std::string wav_header(std::uint32_t rate, std::uint16_t bits, std::uint32_t data_bytes) {
    std::string h = "RIFF";
    auto put = [&h](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(data_bytes > 0xffffffffu - 36 ? 0xffffffffu : data_bytes + 36, 4);
    h += "WAVEfmt ";
    put(16, 4);  // fmt chunk size
    put(1, 2);   // PCM
    put(1, 2);   // mono
    put(rate, 4);
    put(rate * (bits / 8u), 4);  // bytes per second
    put(bits / 8u, 2);           // bytes per frame
    put(bits, 2);
    h += "data";
    put(data_bytes, 4);
    return h;
}

inline std::string wav16_header(std::uint32_t rate, std::uint32_t data_bytes) {
    return wav_header(rate, 16, data_bytes);
}

// A usage error: exit 2, one line that names the fault, then the usage.
inline void expect_usage_error(const char* program, const char* path, const Words& args) {
    const Result r = run(tool(path) + args);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::size_t newline = r.err.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(r.err.rfind(std::string(program) + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.compare(newline + 1, 7, "Usage: "), 0) << r.err;
}

// --help begins with the usage and tells the exit status; --version gives
// the library's version.
inline void expect_help_and_version(const char* program, const char* path) {
    const Result help = run(tool(path) + Words{"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: " + std::string(program) + " ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    const Result version = run(tool(path) + Words{"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(program) + " 1.1.0\n");
}

}  // namespace tools
