// SPDX-License-Identifier: MIT
// A child forked from a process of the library (without exec) never
// releases, takes over or shares its parent's device, line or lock, and
// never drives the bus through its parent's descriptors: whatever it calls
// gets a documented code and a clear dump, and the parent's capture goes on
// untouched, judged by the simulator's fault counters and against what was
// sent. A PCM a child inherited tells it at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "follows.h"
#include "tool_run.h"

namespace {

using namespace tools;

// Every line given begins a line of `out`.
void expect_lines(const std::string& out, const Words& lines) {
    for (const std::string& l : lines) {
        EXPECT_NE(("\n" + out).find("\n" + l), std::string::npos) << l << "\n" << out;
    }
}

void expect_no_fault(const Result& r) {
    EXPECT_NE(r.err.find("samples dropped 0,"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chip-select faults 0, protocol faults 0"), std::string::npos) << r.err;
}

// alsa-lib's configuration with pcm.orvane of this build, and none of the
// host's.
Words alsa_env() {
    return Words{"env", "ALSA_CONFIG_PATH=" ORVANE_ALSA_CONFIG};
}

TEST(Fork, AChildLeavesTheCaptureItInheritedAlone) {
    const std::string input = voice_input(4000), sent = scratch("sent.wav"),
                      out = scratch("parent.raw");
    const Result r = run(
        sim({"--input", input, "--record-sent", sent, "--second-node"}) + tool(ORVANE_FORK_PROBE) +
        Words{"capture", "/dev/spidev0.0", "25", "26", "3", out, "/dev/spidev0.1", "--"} +
        tool(ORVANE_FORK_PROBE));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_lines(r.out, {"child stop 0 ", "child init 5 Device or resource busy",
                         // Another node, on the parent's line.
                         "child init other node 4 Device or resource busy",
                         "child init other line 5 Device or resource busy", "child start 1 ",
                         "child dump: - module error: init spi error open fail(5)",
                         "child dump: - sys_ error  : Device or resource busy(16)",
                         "destructor stop 0 ", "child exit 0",
                         // A process of its own is refused while the parent captures.
                         "third init 5 Device or resource busy", "third exit 5", "stop 0 "});
    expect_no_fault(r);
    expect_samples_follow(read_raw_samples(out), 16000, 1, sent, 4000);
    for (const std::string& f : {input, sent, out}) unlink(f.c_str());
}

// A child of a process that has inited but not started cannot start in its
// stead: two capture threads would drive one bus.
TEST(Fork, AChildOfAnInitedProcessCannotStartInItsStead) {
    const std::string input = voice_input(4000), sent = scratch("sent.wav"),
                      out = scratch("parent.raw");
    const Result r = run(sim({"--input", input, "--record-sent", sent}) + tool(ORVANE_FORK_PROBE) +
                         Words{"inited", "/dev/spidev0.0", "25", "26", "2", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_lines(r.out, {"child start 1 ", "child init 5 Device or resource busy", "child stop 0 ",
                         "child exit 0", "start 0 ", "stop 0 "});
    expect_no_fault(r);
    expect_samples_follow(read_raw_samples(out), 16000, 1, sent, 4000);
    for (const std::string& f : {input, sent, out}) unlink(f.c_str());
}

// snd_pcm_readi on a PCM the child inherited returns an error at once (an
// overrun, which alsa-lib makes of the PCM's refusal; recovering it is
// refused too), and the parent reads on.
TEST(Fork, APcmAChildInheritedTellsItAtOnce) {
    const std::string input = voice_input(4000);
    const Result r = run(sim({"--input", input}) + alsa_env() + tool(ORVANE_FORK_PROBE) +
                         Words{"alsa", "orvane", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("child read -32 in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("child recover -19\n"), std::string::npos) << r.out;
    const std::size_t at = r.out.find(" in ");
    if (at != std::string::npos) {
        EXPECT_LT(std::atoi(r.out.c_str() + at + 4), 1000) << r.out;
    }
    EXPECT_NE(r.out.find("parent read "), std::string::npos) << r.out;
    expect_no_fault(r);
    unlink(input.c_str());
}

// Not a fork's, but what the same program shows best: with no descriptor
// left for the shell that exports the line, orvane_init says so (EMFILE),
// not that the line would not become an output (EIO).
TEST(Descriptors, WithNoneLeftForTheShellTheInitSaysSo) {
    // Two for the node: its descriptor and the simulator's socket behind it.
    const Result r =
        run(sim({}) + tool(ORVANE_FORK_PROBE) + Words{"starved", "/dev/spidev0.0", "25", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_lines(r.out, {"starved init 4 Too many open files",
                         "dump: - module error: init spi cs pin open fail(4)",
                         "dump: - sys_ error  : Too many open files(24)"});
}

}  // namespace
