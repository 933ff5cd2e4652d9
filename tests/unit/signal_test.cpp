// SPDX-License-Identifier: MIT
// The spike filter and the rate doublers: the listed cases, full scale, and
// frame sequences of changing length against the model of the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "chain_model.h"
#include "rate_doubler.h"
#include "spike_filter.h"

namespace {

using Samples = std::vector<std::int32_t>;
constexpr std::int32_t kMax = INT32_MAX;
constexpr std::int32_t kMin = INT32_MIN;

// A fresh filter per test, with a frame buffer of the capacity it needs.
struct Filter {
    std::unique_ptr<orvane::SpikeFilter> filter = std::make_unique<orvane::SpikeFilter>();
    struct Out {
        bool ready;
        Samples samples;
    };
    Out push(const Samples& frame) {
        Samples buffer(orvane::kMaxFrameSamples, 0x5a5a5a5a);
        std::copy(frame.begin(), frame.end(), buffer.begin());
        const orvane::FilterResult r =
            filter->filterVoice(buffer.data(), static_cast<int>(frame.size()));
        if (!r.ready) {
            // Not yet: the frame is left as it was.
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
            EXPECT_EQ(r.count, 0);
        }
        return {r.ready, Samples(buffer.begin(), buffer.begin() + r.count)};
    }
};

Samples stage(orvane::DoublerOutput (*f)(const std::int32_t*, int), const Samples& in) {
    const orvane::DoublerOutput out = f(in.data(), static_cast<int>(in.size()));
    return Samples(out.samples, out.samples + out.count);
}

struct Decision {
    std::int32_t sample;
    std::vector<std::int32_t> neighbours;  // b1..b6
    std::int32_t expected;
};

void PrintTo(const Decision& d, std::ostream* os) {
    *os << d.sample << " -> " << d.expected;
}

class FilterDecision : public testing::TestWithParam<Decision> {};

TEST_P(FilterDecision, ReplacesOnlySamplesOutsideTheBand) {
    const Decision& d = GetParam();
    std::vector<std::int32_t> b = d.neighbours;
    // The order of the neighbours does not matter.
    std::sort(b.begin(), b.end());
    do {
        ASSERT_EQ(orvane::filter(d.sample, b[0], b[1], b[2], b[3], b[4], b[5]), d.expected);
    } while (std::next_permutation(b.begin(), b.end()));
}

const std::vector<std::int32_t> kTens = {10, 20, 30, 40, 50, 60};  // m = 35, band 17..70
const std::vector<std::int32_t> kFull = {kMax, kMax, kMax, kMax, kMax, kMax};
const std::vector<std::int32_t> kHigh = {1500000000, 1500000000, 1500000000,
                                         1500000000, 1500000000, 1500000000};

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterDecision,
    testing::Values(Decision{100, kTens, 35}, Decision{70, kTens, 70}, Decision{17, kTens, 17},
                    Decision{16, kTens, 35}, Decision{-50, kTens, -50}, Decision{-100, kTens, 35},
                    Decision{-100, {-60, -50, -40, -30, -20, -10}, -35},
                    Decision{100, {-1, -2, -3, -4, -5, -6}, -3},  // m = -3: truncated toward zero
                    Decision{5, {0, 0, 0, 0, 0, 0}, 0}, Decision{0, {0, 0, 0, 0, 0, 0}, 0},
                    // Full scale: exact medians and magnitudes, no wrapping.
                    Decision{kMax, kFull, kMax}, Decision{kMax - 1, kFull, kMax - 1},
                    Decision{kMin, {kMin, kMin, kMin, kMin, kMin, kMin}, kMin},
                    Decision{kMax, {kMax, kMax, kMax, kMax - 1, kMax - 1, kMax - 1}, kMax},
                    Decision{kMin, kHigh, kMin},                // |a| = 2^31 <= |2m| = 3e9
                    Decision{-2000000000, kHigh, -2000000000},  // sign differs, magnitude in band
                    Decision{749999999, kHigh, 1500000000},     // just below m / 2
                    Decision{750000000, kHigh, 750000000},      // m / 2 itself belongs to the band
                    Decision{kMin, {1, 1, 1, 1, 1, 1}, 1},  // the most negative value is a spike
                    Decision{kMin, std::vector<std::int32_t>(6, -1073741824),
                             kMin},  // |a| = |2m| = 2^31
                    Decision{kMin, std::vector<std::int32_t>(6, -1073741823), -1073741823},
                    Decision{kMax, std::vector<std::int32_t>(6, 1073741823), 1073741823}),
    [](const testing::TestParamInfo<Decision>& info) {
        return "case" + std::to_string(info.index);
    });

TEST(SpikeFilter, OutputsThePreviousFrameFromTheThirdCallOn) {
    Filter f;
    EXPECT_FALSE(f.push({1, 2, 3, 4}).ready);
    EXPECT_FALSE(f.push({5, 6, 7, 8}).ready);
    const auto third = f.push({9, 10, 11, 12});
    EXPECT_TRUE(third.ready);
    EXPECT_EQ(third.samples, (Samples{5, 6, 7, 8}));
    // 12 has the neighbours 11, 10, 9, 100, 100, 100: m = 55, and 12 < 27.
    EXPECT_EQ(f.push({100, 100, 100, 100}).samples, (Samples{9, 10, 11, 55}));
}

TEST(SpikeFilter, RemovesALoneSpikeInAFlatRun) {
    Filter f;
    f.push({10, 10, 10, 10});
    f.push({10, 10, 1000, 10});
    EXPECT_EQ(f.push({10, 10, 10, 10}).samples, (Samples{10, 10, 10, 10}));
}

TEST(SpikeFilter, EmptyFramesCountButLeaveTheStreamAlone) {
    Filter f;
    EXPECT_FALSE(f.push({}).ready);
    EXPECT_FALSE(f.push({1, 2, 3}).ready);
    const auto empty = f.push({});
    EXPECT_TRUE(empty.ready);
    EXPECT_TRUE(empty.samples.empty());
    // The waiting frame is still 1, 2, 3, with its successors in the next frame.
    EXPECT_EQ(f.push({4, 5, 6}).samples, (Samples{1, 2, 3}));
}

TEST(SpikeFilter, JudgesEverySampleByItsNeighboursInTheStream) {
    Filter f;
    f.push({1, 2, 3});
    f.push({100});
    // 100: predecessors 3, 2, 1, successors 5, 6 and one the stream lacks (0):
    // m = (2 + 3) / 2 = 2, so 100 is a spike.
    EXPECT_EQ(f.push({5, 6}).samples, (Samples{2}));
    // 5 and 6 see 100, 3, 2 and 1 before them: nothing lost, nothing stale.
    EXPECT_EQ(f.push({7, 8, 9, 10}).samples, (Samples{5, 6}));
    EXPECT_EQ(f.push({11}).samples, (Samples{7, 8, 9, 10}));
}

TEST(SpikeFilter, SequencesOfChangingLengthMatchTheModel) {
    const std::vector<Samples> frames = {{4, 8, 15},
                                         {16},
                                         {23, 42},
                                         {},
                                         {-7, 900, 3, 3, 3},
                                         {2},
                                         {},
                                         {5, 5},
                                         {5, 5, 5, 5, 5, 5},
                                         {1000000},
                                         {6},
                                         {7, 7},
                                         {},
                                         {},
                                         {8, 9, 10}};
    Filter f;
    model::Filter m;
    for (const Samples& frame : frames) {
        const auto got = f.push(frame);
        const auto want = m.push(frame);
        ASSERT_EQ(got.ready, want.ready);
        ASSERT_EQ(got.samples, want.samples);
    }
}

TEST(SpikeFilter, TakesAtMostAFullFrame) {
    Filter f;
    Samples big(2500, 3);
    orvane::SpikeFilter& raw = *f.filter;
    for (int call = 0; call < 3; ++call) {
        std::vector<std::int32_t> buffer = big;
        const auto r = raw.filterVoice(buffer.data(), 2500);
        if (call == 2) {
            EXPECT_EQ(r.count, orvane::kMaxFrameSamples);
        }
    }
}

TEST(RateDoubler, InsertsMeansAndExtrapolatesTheLastSlope) {
    EXPECT_EQ(stage(orvane::multiplierX2, {0, 10, 20, 30}),
              (Samples{0, 5, 10, 15, 20, 25, 30, 40}));
    EXPECT_EQ(stage(orvane::multiplierX2_2, {0, 5, 10, 15, 20, 25, 30, 40}),
              (Samples{0, 2, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 30, 35, 40, 50}));
    EXPECT_EQ(stage(orvane::multiplierX2, {1, 2}), (Samples{1, 1, 2, 3}));
    EXPECT_EQ(stage(orvane::multiplierX2, {-1, -2}), (Samples{-1, -1, -2, -3}));
    EXPECT_EQ(stage(orvane::multiplierX2, {7}), (Samples{7, 14}));
    EXPECT_EQ(stage(orvane::multiplierX2, {}), Samples{});
    EXPECT_EQ(stage(orvane::multiplierX2_2, {}), Samples{});
}

TEST(RateDoubler, FullScaleNeitherWrapsNorOverflows) {
    EXPECT_EQ(stage(orvane::multiplierX2, {kMax, kMax}), (Samples{kMax, kMax, kMax, kMax}));
    EXPECT_EQ(stage(orvane::multiplierX2, {kMin, kMin}), (Samples{kMin, kMin, kMin, kMin}));
    EXPECT_EQ(stage(orvane::multiplierX2, {kMax, kMin}), (Samples{kMax, 0, kMin, kMin}));
    EXPECT_EQ(stage(orvane::multiplierX2, {kMin, kMax}), (Samples{kMin, 0, kMax, kMax}));
    EXPECT_EQ(stage(orvane::multiplierX2, {0, kMax}), (Samples{0, kMax / 2, kMax, kMax}));
    EXPECT_EQ(stage(orvane::multiplierX2, {kMax}), (Samples{kMax, kMax}));
    EXPECT_EQ(stage(orvane::multiplierX2, {kMin}), (Samples{kMin, kMin}));
    EXPECT_EQ(stage(orvane::multiplierX2, {-3, 0}), (Samples{-3, -1, 0, 3}));
}

TEST(RateDoubler, SecondStageTakesTheFirst2000SamplesOnly) {
    Samples in(2500);
    for (int i = 0; i < 2500; ++i) in[i] = i < 2000 ? 3 * i : kMin;  // beyond the limit: poison
    const Samples out = stage(orvane::multiplierX2_2, in);
    ASSERT_EQ(out.size(), 4000u);
    EXPECT_EQ(out[3998], 3 * 1999);
    EXPECT_EQ(out[3999], 3 * 1999 + 3);  // extrapolated from samples 1998 and 1999
    EXPECT_EQ(out, model::double_rate(Samples(in.begin(), in.begin() + 2000)));
}

TEST(RateDoubler, ChainDeliversFramesUpTo1000WholeAndCutsLongerOnes) {
    for (int n : {1000, 1001, 1500, 2000}) {
        Samples frame(n);
        for (int i = 0; i < n; ++i) frame[i] = i * 8;
        const Samples x2 = stage(orvane::multiplierX2, frame);
        const Samples x4 = stage(orvane::multiplierX2_2, x2);
        ASSERT_EQ(x4.size(), 4000u) << n;
        EXPECT_EQ(x4[0], 0);
        EXPECT_EQ(x4[3996], 999 * 8) << n;  // frame sample 999 is the last one delivered
        EXPECT_EQ(x4, model::double_rate(model::double_rate(frame))) << n;
    }
}

// The one-pass form of both stages is the two stages, for every input
// length (the frame end and the second stage's limit meet differently for
// each), at full scale, with the most negative value and odd sums.
TEST(RateDoubler, OnePassEqualsBothStagesForEveryLength) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<std::int32_t> any(kMin, kMax);
    for (int n = 0; n <= 2001; ++n) {
        Samples in(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) in[i] = i % 7 == 3 ? kMin : i % 5 == 1 ? kMax : any(rng);
        const Samples two = stage(orvane::multiplierX2_2, stage(orvane::multiplierX2, in));
        ASSERT_EQ(stage(orvane::multiplierX4, in), two) << "length " << n;
    }
}

// Long random sequences: random lengths, values over the whole int32 range,
// spikes, silence and full-scale runs; every output must equal the model's.
TEST(SignalChain, MatchesTheModelOnLongRandomSequences) {
    std::mt19937_64 rng(20261220);
    Filter f;
    model::Filter m;
    std::uniform_int_distribution<std::int32_t> any(kMin, kMax);
    std::uniform_int_distribution<int> length(0, orvane::kMaxFrameSamples);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int frame_no = 0; frame_no < 600; ++frame_no) {
        const int shape = pick(rng);
        int n = length(rng);
        if (shape == 0) n = std::min(n, 3);  // the short frames
        Samples frame(n);
        for (int i = 0; i < n; ++i) {
            switch (shape) {
                case 1:
                    frame[i] = (i % 2) ? kMax : kMin;
                    break;
                case 2:
                    frame[i] = pick(rng) == 0 ? any(rng) : kMax - pick(rng);
                    break;
                case 3:
                    frame[i] = pick(rng) - 5;
                    break;
                default:
                    frame[i] = any(rng);
            }
        }
        const auto got = f.push(frame);
        const auto want = m.push(frame);
        ASSERT_EQ(got.ready, want.ready) << "frame " << frame_no;
        ASSERT_EQ(got.samples, want.samples) << "frame " << frame_no << ", length " << n;
        const Samples x4 = stage(orvane::multiplierX2_2, stage(orvane::multiplierX2, got.samples));
        ASSERT_EQ(x4, model::double_rate(model::double_rate(want.samples))) << "frame " << frame_no;
        ASSERT_EQ(stage(orvane::multiplierX4, got.samples), x4) << "frame " << frame_no;
    }
}

// The stages' clones for x86-64 (newest first: avx2, x86-64-v2, default)
// are each run by these tests: natively the one this processor
// picks, and under qemu-x86_64 -cpu as a processor of each older level,
// which ORVANE_CLONE_LEVEL names. The emulated processor must be of that
// level, or a clone would go untested while the run passes.
TEST(Clones, TheProcessorIsOfTheLevelTheRunIsFor) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    const char* level = std::getenv("ORVANE_CLONE_LEVEL");
    if (level == nullptr) GTEST_SKIP() << "a native run: the processor's own level";
    __builtin_cpu_init();
    const char* picked = __builtin_cpu_supports("avx2")        ? "avx2"
                         : __builtin_cpu_supports("x86-64-v2") ? "x86-64-v2"
                                                               : "default";
    EXPECT_STREQ(picked, level);
#else
    GTEST_SKIP() << "no clones in this build";
#endif
}

}  // namespace
