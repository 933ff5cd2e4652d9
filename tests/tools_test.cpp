// The tools end to end: orvane-record under orvane-sim records what the
// simulated peripheral plays, without its spikes; the recorder's failure
// path; the simulator's command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string scratch(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/orvane-tools-" +
           std::to_string(getpid()) + "-" + name;
}

// How a tool of the build is started: directly, or under the emulator of a
// cross build (its words separated by '|').
std::vector<std::string> tool(const char* path) {
    std::vector<std::string> command;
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

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Result run(const std::vector<std::string>& args) {
    const std::string out = scratch("stdout"), err = scratch("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = slurp(out);
    r.err = slurp(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

struct Wav {
    int rate = 0, channels = 0;
    std::vector<std::int32_t> samples;
};

Wav read_wav(const std::string& path) {
    Wav w;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.samples.resize(static_cast<std::size_t>(info.frames));
    sf_read_int(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

// The frequency with the most energy, by a scan of DFT bins.
double dominant_frequency(const std::vector<std::int32_t>& s, std::size_t from, std::size_t n,
                          int rate) {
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

TEST(Tools, RecordsAToneAtTheStatedRateWithoutItsSpikes) {
    const std::string wav = scratch("tone.wav"), sent = scratch("sent.wav");
    const Result r =
        run(concat(concat(tool(ORVANE_SIM), {"--tone", "440", "--amplitude", "0.25", "--spikes",
                                             "40", "--record-sent", sent, "--"}),
                   concat(tool(ORVANE_RECORD), {"--seconds", "2", "--quiet", wav})));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bus: mode 3, 8 bits per word, 3000000 Hz; chip-select faults 0"),
              std::string::npos)
        << r.err;

    const Wav w = read_wav(wav);
    EXPECT_EQ(w.rate, 16000);
    EXPECT_EQ(w.channels, 1);
    // Two seconds less the warm-up and the filter's one-frame delay.
    EXPECT_GT(w.samples.size(), 16000u * 3 / 2);
    EXPECT_LE(w.samples.size(), 16000u * 21 / 10);
    ASSERT_GT(w.samples.size(), 16000u);
    EXPECT_NEAR(dominant_frequency(w.samples, 0, 8000, 16000), 440.0, 4.0);

    // The peripheral sent its spikes; none reaches the recording. Every
    // fourth output sample is a sent sample after the filter: align the two
    // streams, then look at each spike's place.
    const Wav s = read_wav(sent);
    ASSERT_EQ(s.rate, 4000);
    const std::size_t probe = 1000;
    ASSERT_GT(s.samples.size(), 4000u);
    std::size_t start = 0;
    long best = -1;
    for (std::size_t j0 = 0; j0 < 2000; ++j0) {
        long matches = 0;
        for (std::size_t k = 0; k < probe; ++k) matches += w.samples[4 * k] == s.samples[j0 + k];
        if (matches > best) {
            best = matches;
            start = j0;
        }
    }
    int spikes = 0;
    for (std::size_t j = start; j < s.samples.size() && 4 * (j - start) < w.samples.size(); ++j) {
        if (std::llabs(static_cast<long long>(s.samples[j])) < 1900000000) continue;
        ++spikes;
        EXPECT_LT(std::llabs(static_cast<long long>(w.samples[4 * (j - start)])), 700000000)
            << "spike at sent sample " << j;
    }
    EXPECT_GT(spikes, 20);
    unlink(wav.c_str());
    unlink(sent.c_str());
}

TEST(Tools, RecorderWithoutADeviceFailsWithTheDump) {
    const std::string wav = scratch("none.wav");
    const Result r = run(
        concat(tool(ORVANE_RECORD), {"--device", "/nonexistent/spidev0.0", "--seconds", "1", wav}));
    EXPECT_EQ(r.status, 1);
    const std::string dump = std::string(
                                 "----------------orvane_dump_last_error-----------------\n"
                                 "- module error: init spi error open fail(5)\n"
                                 "- sys_ error  : ") +
                             std::strerror(ENOENT) + "(2)\n-\n";
    EXPECT_EQ(r.out, dump);
    EXPECT_NE(r.err.find("check that /nonexistent/spidev0.0 exists"), std::string::npos) << r.err;
    EXPECT_NE(access(wav.c_str(), F_OK), 0);  // no empty file left behind
}

TEST(Tools, SimulatorPassesOnTheCommandsExitStatus) {
    EXPECT_EQ(run(concat(tool(ORVANE_SIM), {"--", "sh", "-c", "exit 7"})).status, 7);
    EXPECT_EQ(run(concat(tool(ORVANE_SIM), {"true"})).status, 0);
    EXPECT_EQ(run(concat(tool(ORVANE_SIM), {"--", "/nonexistent/program"})).status, 127);
}

TEST(Tools, SimulatorHelpAndVersion) {
    const Result help = run(concat(tool(ORVANE_SIM), {"--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: orvane-sim", 0), 0u);
    const Result version = run(concat(tool(ORVANE_SIM), {"--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "orvane-sim 1.0.0\n");
}

class SimulatorUsage : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SimulatorUsage, GetsAOneLineMessageAndTheUsage) {
    const Result r = run(concat(tool(ORVANE_SIM), GetParam()));
    EXPECT_EQ(r.status, 2);
    const std::size_t newline = r.err.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(r.err.rfind("orvane-sim: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.compare(newline + 1, 17, "usage: orvane-sim"), 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SimulatorUsage,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--rate", "fast", "true"},
                    std::vector<std::string>{"--rate"},
                    std::vector<std::string>{"--frames", "0", "true"},
                    std::vector<std::string>{"--frames", "2001", "true"},
                    std::vector<std::string>{"--bogus", "true"},
                    std::vector<std::string>{"--input", "x.wav", "--tone", "440", "true"}));

}  // namespace
