// SPDX-License-Identifier: MIT
// What a listener hears, guarded through the whole capture under the
// simulated board: tones well inside the filter's pass region keep their
// level and every sample away from a frame end; a tone at a quarter of the
// rate comes out silent and one at an eighth is cut by more than 40 dB; the
// values at frame ends are the slope continued, exactly as the chain model
// computes them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "capture_fixture.h"
#include "chain_model.h"

namespace {

using namespace capture;
using board::Board;

constexpr int kFrame = 160;  // samples a poll: 16 kHz at 100 polls a second
constexpr int kFrames = 40;

// A tone of `fraction` x the peripheral's rate, amplitude 0.25 of full
// scale, starting at phase 0 as orvane-sim plays it, cut into frames.
std::vector<Samples> tone_frames(double fraction) {
    std::vector<Samples> frames;
    for (int k = 0; k < kFrames; ++k) {
        Samples f(kFrame);
        for (int i = 0; i < kFrame; ++i) {
            const double t = static_cast<double>(k * kFrame + i);
            f[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(
                std::lround(0.25 * 2147483647.0 * std::sin(2 * M_PI * fraction * t)));
        }
        frames.push_back(f);
    }
    return frames;
}

// Queues the frames, captures, and returns what was delivered, one entry per
// frame from the eleventh on (the tenth, unfiltered, is never delivered).
std::vector<Samples> capture_frames(const std::vector<Samples>& frames) {
    Board& board = board::process_board();
    for (const Samples& f : frames) board.queue_frame(f);
    start(board);
    const std::size_t want = frames.size() - 11;
    EXPECT_TRUE(wait_deliveries(want)) << delivered().size() << " of " << want;
    std::vector<Samples> out;
    for (const Delivery& d : delivered()) out.push_back(d.samples);
    return out;
}

double rms(const std::vector<Samples>& blocks) {
    double sum = 0;
    std::size_t n = 0;
    for (const Samples& b : blocks) {
        for (std::int32_t v : b) sum += static_cast<double>(v) * v;
        n += b.size();
    }
    return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// Delivery j holds frame j + 10, filtered, at four times its rate.
std::vector<Samples> sent_for(const std::vector<Samples>& frames, std::size_t deliveries) {
    return {frames.begin() + 10, frames.begin() + 10 + static_cast<long>(deliveries)};
}

std::int32_t mid(std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>((a + b) / 2);  // truncated toward zero
}

class PassRegion : public testing::TestWithParam<double> {};

TEST_P(PassRegion, KeepsTheLevelAndEverySampleAwayFromFrameEnds) {
    const std::vector<Samples> frames = tone_frames(GetParam());
    const std::vector<Samples> got = capture_frames(frames);
    ASSERT_EQ(got.size(), frames.size() - 11);
    const std::vector<Samples> sent = sent_for(frames, got.size());
    const double level = 20 * std::log10(rms(got) / rms(sent));
    EXPECT_NEAR(level, 0.0, 0.5) << "dB";
    for (std::size_t j = 0; j < got.size(); ++j) {
        const Samples& x = sent[j];
        ASSERT_EQ(got[j].size(), 4 * x.size());
        // Both doublings of the frame as sent, up to the last sample's
        // place; what follows it continues the slope.
        for (std::size_t i = 0; i + 1 < x.size(); ++i) {
            const std::int32_t half = mid(x[i], x[i + 1]);
            const std::int32_t want[4] = {x[i], mid(x[i], half), half, mid(half, x[i + 1])};
            for (int r = 0; r < 4; ++r) {
                ASSERT_EQ(got[j][4 * i + static_cast<std::size_t>(r)], want[r])
                    << "delivery " << j << ", sample " << 4 * i + static_cast<std::size_t>(r);
            }
        }
        EXPECT_EQ(got[j][4 * x.size() - 4], x.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, PassRegion, testing::Values(0.005, 0.02, 0.05, 0.07),
                         [](const testing::TestParamInfo<double>& info) {
                             return "at_" + std::to_string(static_cast<int>(info.param * 1000)) +
                                    "_per_mille";
                         });

TEST(StopBand, AToneAtAQuarterOfTheRateComesOutSilent) {
    const std::vector<Samples> got = capture_frames(tone_frames(0.25));
    ASSERT_FALSE(got.empty());
    for (std::size_t j = 0; j < got.size(); ++j) {
        for (std::size_t i = 0; i < got[j].size(); ++i) {
            ASSERT_EQ(got[j][i], 0) << "delivery " << j << ", sample " << i;
        }
    }
}

TEST(StopBand, AToneAtAnEighthOfTheRateIsCutByMoreThan40dB) {
    const std::vector<Samples> frames = tone_frames(0.125);
    const std::vector<Samples> got = capture_frames(frames);
    ASSERT_FALSE(got.empty());
    const double delivered_rms = rms(got);
    const double level = delivered_rms > 0
                             ? 20 * std::log10(delivered_rms / rms(sent_for(frames, got.size())))
                             : -INFINITY;
    EXPECT_LT(level, -40.0) << "dB";
}

// At each frame end the two doublers continue the slope of the last two
// samples: a tone overshoots there, exactly as the chain model says.
TEST(FrameEnds, HoldTheSlopeContinuedAsTheModelComputesIt) {
    const std::vector<Samples> frames = tone_frames(0.0125);  // 200 Hz at 16 kHz
    const std::vector<Samples> got = capture_frames(frames);
    model::Chain chain;
    std::vector<Samples> want;
    for (std::size_t k = kWarmUp; k < frames.size(); ++k) {
        const auto d = chain.push(frames[k]);
        if (d.delivered) want.push_back(d.samples);
    }
    ASSERT_EQ(got.size(), want.size());
    int overshoots = 0;
    for (std::size_t j = 0; j < got.size(); ++j) {
        const std::size_t n = got[j].size();
        ASSERT_EQ(n, want[j].size());
        for (std::size_t i = n - 3; i < n; ++i) EXPECT_EQ(got[j][i], want[j][i]) << j << ":" << i;
        // Halfway to the next frame's first sample, a continuous stream
        // would hold their mean; the slope continued is not that.
        const Samples& x = frames[j + 10];
        overshoots += j + 11 < frames.size() && got[j][n - 2] != mid(x.back(), frames[j + 11][0]);
    }
    EXPECT_GT(overshoots, 0);
}

}  // namespace
