// SPDX-License-Identifier: MIT
// Many boards, one server: boards and a server in network namespaces of
// the test's own on one bridge, each board's PipeWire sending its own
// simulated peripheral's voice as an RTP stream with the shipped snippets,
// the server recording every board's stream to a file of its own. Each
// file follows what its own board's peripheral sent, and no other's.
// Network namespaces need root: elsewhere the test is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "follows.h"
#include "tool_run.h"

namespace {

using namespace tools;

// Whether the PipeWire that runs here is 0.3 (Debian 12), not 1.x.
bool pipewire_0_3() {
    return run(Words{"pipewire", "--version"}).out.find("libpipewire 0.3.") != std::string::npos;
}

// The snippets of the PipeWire that runs here.
std::string snippet(const std::string& name) {
    return std::string(ORVANE_ALSA_DIR) + "/pipewire-rtp-" + name + (pipewire_0_3() ? "-0.3" : "") +
           ".conf";
}

// Why the network of namespaces cannot be made here, or "".
std::string no_network() {
    if (geteuid() != 0) return "network namespaces need root";
    const Result r = run(Words{"sh", "-c",
                               "command -v ip >/dev/null && ip netns add orvane-probe-$$ && "
                               "{ ip netns exec orvane-probe-$$ true; r=$?; "
                               "ip netns del orvane-probe-$$; exit $r; }"});
    if (r.status != 0) return "no network namespaces here: " + r.err;
    return "";
}

struct Network {
    int rate;  // the node's, four times the peripheral's
    int boards;
    int seconds;
};

void PrintTo(const Network& n, std::ostream* os) {
    *os << n.boards << " boards at " << n.rate;
}

// What a run of the network left: one recording per board on the server,
// beside what that board's peripheral sent.
struct NetworkRun {
    std::string out;
    std::string figures;  // the server's line: bytes a second, processor
    std::string wire;     // ping's times over a delaying wire
    std::vector<std::string> inputs;

    std::string recording(int board) const {
        return out + "/orvane-board-" + std::to_string(board) + ".wav";
    }
    std::string sent(int board) const {
        return out + "/orvane-board-" + std::to_string(board) + "-sent.wav";
    }
    std::string log(int board) const {
        return out + "/orvane-board-" + std::to_string(board) + ".log";
    }
    // Each recording's size as it grew, and when, on the monotonic clock.
    std::vector<std::vector<std::pair<std::int64_t, off_t>>> growth;

    // When board's peripheral began sampling, on the same clock.
    std::int64_t sampling_start_ns(int board) const {
        const std::string path = out + "/orvane-board-" + std::to_string(board) + "-sampling";
        return std::atoll(slurp(path).c_str());
    }
    ~NetworkRun() {
        if (!out.empty()) run(Words{"rm", "-rf", out});
        for (const std::string& f : inputs) unlink(f.c_str());
    }
};

// The boards and the server for `n`, with `fault` (rtp-fault.sh's words)
// made on the first board's network once the server records, and its
// packets delayed by `delay` (wirefilter's words) on their way.
void run_network(const Network& n, const std::string& fault, NetworkRun& r,
                 const std::string& delay = "") {
    const int peripheral = n.rate / 4;
    r.out = scratch("network-" + std::to_string(n.rate));
    ASSERT_EQ(mkdir(r.out.c_str(), 0700), 0);
    // pcm.orvane at the node's rate.
    std::string alsa = std::string("ALSA_CONFIG_PATH=") + ORVANE_ALSA_CONFIG;
    if (n.rate == 160000) alsa += std::string(":") + ORVANE_ALSA_FAST_CONFIG;
    Words command = Words{"env",
                          alsa,
                          "RTP_FAULT=" + fault,
                          "RTP_DELAY=" + delay,
                          "sh",
                          ORVANE_RTP_NETWORK,
                          ORVANE_SIM,
                          std::to_string(n.rate)};
    command = command + Words{std::to_string(n.seconds), r.out, ORVANE_NODE_SNIPPET,
                              snippet("board"), snippet("server")};
    // Each board its own stretch of the signal, which repeats every 100,000
    // samples: a third of that apart, further than the judge's search for an
    // alignment reaches at 4 kHz.
    for (int k = 0; k < n.boards; ++k) {
        r.inputs.push_back(voice_input(peripheral, n.seconds + 40, 33000L * k));
        command.push_back(r.inputs.back());
    }
    // The server's files watched as they grow, every 2 ms.
    r.growth.assign(static_cast<std::size_t>(n.boards), {});
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            for (int k = 1; k <= n.boards; ++k) {
                struct stat st {};
                auto& g = r.growth[static_cast<std::size_t>(k - 1)];
                if (stat(r.recording(k).c_str(), &st) == 0 &&
                    (g.empty() || g.back().second != st.st_size)) {
                    g.emplace_back(monotonic_ns(), st.st_size);
                }
            }
            usleep(2000);
        }
    });
    const Result result = run(command);
    done = true;
    watcher.join();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::size_t figures = result.out.find("server: ");
    ASSERT_NE(figures, std::string::npos) << result.out;
    r.figures = result.out.substr(figures);
    std::printf("%s", r.figures.c_str());
    const std::size_t wire = result.out.find("wire: rtt ");
    if (wire != std::string::npos) {
        r.wire = result.out.substr(wire, result.out.find('\n', wire) - wire);
        std::printf("%s\n", r.wire.c_str());
    }
}

// How the recording of `board` follows what it sent, from `skip` seconds on,
// at one alignment searched for within `max_lag` seconds. The server's
// receiver follows the board's clock with its own by resampling, and moves
// its ratio as its buffer fills and drains: by up to 0.08 % (seen at either
// rate, more when the server started late), a sixth of a sample in 200. So
// the windows are 200 of the peripheral's samples, and the alignment may
// move a quarter of one from one to the next; a lost packet moves it by a
// hundred or more at once.
match::Follow judged(const NetworkRun& r, int board, const Network& n, double skip, double max_lag,
                     int other = 0) {
    const Wav w = read_wav(r.recording(board)), s = read_wav(r.sent(other > 0 ? other : board));
    return match::follow(match::channel(s.samples, 1, 0, 2147483648.0), n.rate / 4,
                         match::channel(w.samples, 1, 0, 2147483648.0), n.rate, 30.0, skip, max_lag,
                         0.25, 200.0 / (n.rate / 4));
}

// The latency from sampling to the server's file of `board`, in ms: for
// each time the file grew, from when its newest sample was taken (its place
// in what was sent, by the judge's alignment `f`) to then; the median and
// the largest, from the first second of the recording on.
std::pair<double, double> latency_ms(const NetworkRun& r, int board, const Network& n,
                                     const match::Follow& f) {
    const auto& g = r.growth[static_cast<std::size_t>(board - 1)];
    const Wav w = read_wav(r.recording(board));
    if (g.empty() || w.samples.empty()) return {-1, -1};
    const off_t header = g.back().second - static_cast<off_t>(4 * w.samples.size());
    const double peripheral = n.rate / 4.0;
    const auto start = static_cast<double>(r.sampling_start_ns(board));
    std::vector<double> ages;
    for (const auto& [at, size] : g) {
        const double newest = static_cast<double>((size - header) / 4) - 1;
        if (newest < n.rate) continue;
        // Sample i of what was sent is taken once i + 1 of the peripheral's
        // periods have passed.
        const double taken_ns = start + (newest / 4 + f.offset + 1) / peripheral * 1e9;
        ages.push_back((static_cast<double>(at) - taken_ns) / 1e6);
    }
    if (ages.empty()) return {-1, -1};
    std::sort(ages.begin(), ages.end());
    return {ages[ages.size() / 2], ages.back()};
}

class ManyBoards : public testing::TestWithParam<Network> {};

TEST_P(ManyBoards, EachFileIsItsOwnBoardsVoice) {
    const std::string why = no_network();
    if (!why.empty()) GTEST_SKIP() << why;
    const Network& n = GetParam();
    NetworkRun r;
    ASSERT_NO_FATAL_FAILURE(run_network(n, "", r));
    for (int k = 1; k <= n.boards; ++k) {
        SCOPED_TRACE(r.recording(k));
        // All of it, once the receiver has locked on in its first second.
        const match::Follow f = judged(r, k, n, 1.0, 6.0);
        EXPECT_TRUE(f.all()) << f.describe();
        const auto [median, largest] = latency_ms(r, k, n, f);
        std::printf("board %d: from sampling to the server's file %.0f ms, at most %.0f ms\n", k,
                    median, largest);
        EXPECT_GT(median, 0.0);
        EXPECT_LT(largest, 1000.0);
        // Not another board's: the next one's signal does not follow.
        if (n.boards > 1) {
            EXPECT_FALSE(judged(r, k, n, 1.0, 6.0, k % n.boards + 1).all());
        }
    }
}

// Three boards at 16 kHz, and one at 160 kHz.
INSTANTIATE_TEST_SUITE_P(Rtp, ManyBoards,
                         testing::Values(Network{16000, 3, 8}, Network{160000, 1, 8}),
                         [](const testing::TestParamInfo<Network>& info) {
                             return std::to_string(info.param.boards) + "BoardsAt" +
                                    std::to_string(info.param.rate / 1000) + "k";
                         });

}  // namespace

namespace {

// A board's capture never stalls because its network does: its peripheral
// never had to drop a sample.
void expect_capture_kept_up(const NetworkRun& r, int board) {
    const std::string log = slurp(r.log(board));
    EXPECT_NE(log.find("samples dropped 0,"), std::string::npos) << log;
}

// The seconds of the recording of `board`, from `skip` seconds on, that are
// silence: runs of zero samples a millisecond or longer.
double silent_seconds(const NetworkRun& r, int board, int rate, double skip) {
    const Wav w = read_wav(r.recording(board));
    const std::size_t shortest = static_cast<std::size_t>(rate / 1000);
    std::size_t silent = 0, run_length = 0;
    for (std::size_t i = static_cast<std::size_t>(skip * rate); i <= w.samples.size(); ++i) {
        if (i < w.samples.size() && w.samples[i] == 0) {
            ++run_length;
            continue;
        }
        if (run_length >= shortest) silent += run_length;
        run_length = 0;
    }
    return static_cast<double>(silent) / rate;
}

// One board at 16 kHz for 20 s whose network loses packets, or is cut off.
constexpr Network kFaulty{16000, 1, 20};

TEST(RtpFaults, ALostPacketIsSilenceInItsOwnPlace) {
    const std::string why = no_network();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!pipewire_0_3()) {
        GTEST_SKIP() << "PipeWire 1.4's receiver does not keep a lost packet's place: what "
                        "follows moves by up to 30 ms, repeated or skipped";
    }
    const Network& n = kFaulty;
    NetworkRun r;
    ASSERT_NO_FATAL_FAILURE(run_network(n, "loss 1", r));
    expect_capture_kept_up(r, 1);
    // At one alignment from the first second to the last: what came after
    // each loss is where it belongs, so only the windows over a lost packet
    // fail, and what is missing there is silence.
    const match::Follow f = judged(r, 1, n, 1.0, 6.0);
    const double silent = silent_seconds(r, 1, n.rate, 1.0);
    std::printf("1 %% of packets lost: %s; %.2f s of silence\n", f.describe().c_str(), silent);
    EXPECT_GE(f.following * 10, f.windows * 9) << f.describe();
    EXPECT_GT(silent, 0.0);
    EXPECT_LT(silent, 0.05 * (n.seconds - 1));
}

TEST(RtpFaults, JitterOfTwentyMillisecondsIsTakenUpWhole) {
    const std::string why = no_network();
    if (!why.empty()) GTEST_SKIP() << why;
    const Network& n = kFaulty;
    NetworkRun r;
    ASSERT_NO_FATAL_FAILURE(run_network(n, "", r, "20+10"));
    // The wire delays each way: 20 to 60 ms there and back, 40 on average.
    double rtt[4] = {0, 0, 0, 0};
    ASSERT_EQ(std::sscanf(r.wire.c_str(), "wire: rtt min/avg/max/mdev = %lf/%lf/%lf/%lf", &rtt[0],
                          &rtt[1], &rtt[2], &rtt[3]),
              4)
        << r.wire;
    EXPECT_GE(rtt[1], 30.0) << r.wire;
    expect_capture_kept_up(r, 1);
    const match::Follow f = judged(r, 1, n, 1.0, 6.0);
    const double silent = silent_seconds(r, 1, n.rate, 1.0);
    const auto [median, largest] = latency_ms(r, 1, n, f);
    std::printf(
        "delays of 10 to 30 ms: %s; %.2f s of silence; from sampling to the file %.0f ms, "
        "at most %.0f ms\n",
        f.describe().c_str(), silent, median, largest);
    EXPECT_TRUE(f.all()) << f.describe();
    EXPECT_EQ(silent, 0.0);
}

TEST(RtpFaults, TheStreamComesBackAfterAPartitionOnItsOwn) {
    const std::string why = no_network();
    if (!why.empty()) GTEST_SKIP() << why;
    const Network& n = kFaulty;
    NetworkRun r;
    // Cut off from 4 s to 9 s of the server's recording.
    ASSERT_NO_FATAL_FAILURE(run_network(n, "partition 4 5", r));
    expect_capture_kept_up(r, 1);
    const match::Follow before = judged(r, 1, n, 1.0, 6.0);
    EXPECT_GE(before.first_bad, 50) << before.describe();
    // The server's source and recorder stay; the partition is 5 s of
    // silence in the file, and what the board sends afterwards follows again
    // within a second of its end, with no restart of anything.
    const double silent = silent_seconds(r, 1, n.rate, 1.0);
    double back = -1;
    for (double t = 9.0; t <= 12.0 && back < 0; t += 0.25) {
        if (judged(r, 1, n, t, n.seconds + 10.0).all()) back = t;
    }
    std::printf("a 5 s partition: %.2f s of silence; all follows again from %.2f s\n", silent,
                back);
    EXPECT_GE(silent, 4.5);
    EXPECT_LE(silent, 5.5);
    EXPECT_GE(back, 0.0) << "what came after the partition never followed what was sent";
    EXPECT_LE(back, 10.0);
}

}  // namespace
