// SPDX-License-Identifier: MIT
// The C example the -dev package ships, run as shipped against the
// simulated board: what it wrote follows what the peripheral sent, and its
// errors are the library's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "follows.h"
#include "tool_run.h"

namespace {

using namespace tools;

TEST(CaptureExample, WritesWhatThePeripheralSent) {
    const std::string input = voice_input(4000), sent = scratch("example-sent.wav"),
                      out = scratch("example.raw");
    const Result r = run(sim({"--input", input, "--record-sent", sent}) +
                         tool(ORVANE_CAPTURE_EXAMPLE) + Words{"/dev/spidev0.0", "25", "2", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(" samples\n"), std::string::npos) << r.err;
    const std::vector<std::int32_t> samples = read_raw_samples(out);
    EXPECT_GT(samples.size(), 16000u);  // most of two seconds at 16 kHz
    expect_samples_follow(samples, 16000, 1, sent, 4000);
    for (const std::string& f : {out, sent, input}) unlink(f.c_str());
}

// A failure is the library's dump and exit 1, with no file made.
TEST(CaptureExample, ANodeThatIsNotThereIsTheLibrarysError) {
    const std::string out = scratch("example-none.raw");
    const Result r =
        run(sim({}) + tool(ORVANE_CAPTURE_EXAMPLE) + Words{"/dev/spidev9.9", "25", "1", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("init spi error open fail"), std::string::npos) << r.out << r.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

}  // namespace
