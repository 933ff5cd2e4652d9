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

#include <cstdio>
#include <string>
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
                               "ip netns del orvane-probe-$$"});
    if (r.status != 0) return "no network namespaces here: " + r.err;
    if (!pipewire_0_3()) return "the PipeWire 1.x snippets are not proven yet";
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

class ManyBoards : public testing::TestWithParam<Network> {};

TEST_P(ManyBoards, EachFileIsItsOwnBoardsVoice) {
    const std::string why = no_network();
    if (!why.empty()) GTEST_SKIP() << why;
    const Network& n = GetParam();
    const int peripheral = n.rate / 4;
    const std::string out = scratch("network-" + std::to_string(n.rate));
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // pcm.orvane at the node's rate.
    std::string alsa = std::string("ALSA_CONFIG_PATH=") + ORVANE_ALSA_CONFIG;
    if (n.rate == 160000) alsa += std::string(":") + ORVANE_ALSA_FAST_CONFIG;
    Words command =
        Words{"env", alsa, "sh", ORVANE_RTP_NETWORK, ORVANE_SIM, std::to_string(n.rate)};
    command = command + Words{std::to_string(n.seconds), out, ORVANE_NODE_SNIPPET, snippet("board"),
                              snippet("server")};
    // Each board its own stretch of the signal, further apart than the
    // judge's search for an alignment reaches.
    std::vector<std::string> inputs;
    for (int k = 0; k < n.boards; ++k) {
        inputs.push_back(voice_input(peripheral, n.seconds + 40, 20L * peripheral * k));
        command.push_back(inputs.back());
    }
    const Result r = run(command);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t figures = r.out.find("server: ");
    ASSERT_NE(figures, std::string::npos) << r.out;
    std::printf("%s", r.out.substr(figures).c_str());
    for (int k = 1; k <= n.boards; ++k) {
        const std::string name = out + "/orvane-board-" + std::to_string(k);
        SCOPED_TRACE(name);
        // The server's receiver follows the board's clock with its own
        // by resampling: a converter's drift, once it has locked on in
        // its first second.
        expect_follows(name + ".wav", name + "-sent.wav", peripheral, n.rate, 1, 0.25, 1.0);
        // Not another board's: the next one's signal does not follow.
        const std::string other = out + "/orvane-board-" + std::to_string(k % n.boards + 1);
        const Wav w = read_wav(name + ".wav"), s = read_wav(other + "-sent.wav");
        EXPECT_FALSE(match::follow(match::channel(s.samples, 1, 0, 2147483648.0), peripheral,
                                   match::channel(w.samples, 1, 0, 2147483648.0), n.rate, 30.0, 0.3,
                                   6.0)
                         .all());
    }
    run(Words{"rm", "-rf", out});
    for (const std::string& f : inputs) unlink(f.c_str());
}

// Three boards at 16 kHz. One board at 160 kHz is not here: through
// PipeWire 0.3.65's RTP modules it loses stretches of the stream (a fifth
// of its windows, and 5 to 10 % of the bytes, on this network).
INSTANTIATE_TEST_SUITE_P(Rtp, ManyBoards, testing::Values(Network{16000, 3, 8}),
                         [](const testing::TestParamInfo<Network>& info) {
                             return std::to_string(info.param.boards) + "BoardsAt" +
                                    std::to_string(info.param.rate / 1000) + "k";
                         });

}  // namespace
