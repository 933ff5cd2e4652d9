// SPDX-License-Identifier: MIT
// The sound card's clock line, driven through sequences of deliveries with
// time passed in: a steady stream, a backlog drained at the start, a stall,
// a wrong rate, a line that falls four lags behind, the moment a PCM's mark
// is reached, and the rate a wrong configuration is told.
#include "clock_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr unsigned kFull = 4000;  // the most a delivery holds

// The capture thread's side: deliveries at given times, and what a PCM sees
// of the line just before and just after each of them.
struct Feed {
    clock_run run{};
    clock_line line{};
    std::uint64_t end = 0;
    std::int64_t now = 5 * kSecond;
    double expected = 16000;
    int live = 1;
    long restarts = 0;
    double largest_jump = 0;  // of the position at a delivery, either way, while live
    double lowest_rate = 1e12, highest_rate = 0;
    bool count_rates = false;
    bool pcm_after_backlog = false;  // live from the first delivery past the backlog

    double position(std::int64_t t) const {
        return static_cast<double>(clock_position(&line, 0, t).at);
    }
    void deliver(std::int64_t after_ns, unsigned frames) {
        now += after_ns;
        const double before = position(now);
        end += frames;
        if (clock_follow(&run, &line, end, frames, now, expected, live) & CLOCK_STARTED_AGAIN) {
            if (live) ++restarts;
        }
        if (pcm_after_backlog && !line.backlog && !live) {
            live = 1;
            count_rates = true;
            return;
        }
        const double after = position(now);
        if (live && line.rate > 0 && before > 0) {
            largest_jump = std::max(largest_jump, std::fabs(after - before));
        }
        if (count_rates) {
            lowest_rate = std::min(lowest_rate, line.rate);
            highest_rate = std::max(highest_rate, line.rate);
        }
    }
    // A peripheral at `hz` polled every 10 ms plus the bus time of its frame
    // (at 3 MHz) with a little jitter, for `seconds`; what it holds beyond
    // `backlog` samples comes first, in full frames. Deliveries are four
    // times the peripheral's samples.
    void peripheral(double hz, double seconds, double backlog = 0, unsigned seed = 1) {
        std::mt19937 jitter(seed);
        std::uniform_int_distribution<std::int64_t> extra(0, 2 * kMs);
        double held = backlog;
        int k = 0;
        const std::int64_t until = now + static_cast<std::int64_t>(seconds * 1e9);
        std::int64_t last_frame_ns = 0;
        while (now < until) {
            // Now and then the buffer dips just below a frame.
            const double frame = std::min(held, ++k % 7 == 0 ? 999.0 : 1000.0);
            const std::int64_t bus = static_cast<std::int64_t>((4 + 4 * frame) * 8 * 1e9 / 3e6);
            const std::int64_t step = 10 * kMs + last_frame_ns + extra(jitter);
            last_frame_ns = bus;
            held = held - frame + hz * static_cast<double>(step) / 1e9;
            const auto samples = static_cast<unsigned>(frame);
            held += frame - samples;  // whole samples only
            deliver(step, 4 * samples);
        }
    }
};

TEST(ClockLine, FollowsASteadyStreamAtItsRateWithoutJumps) {
    for (const double hz : {4000.0, 10000.0, 40000.0}) {
        Feed f;
        f.expected = 4 * hz;
        f.peripheral(hz, 1.0);
        f.count_rates = true;
        f.peripheral(hz, 10.0);
        EXPECT_EQ(f.restarts, 0) << hz;
        EXPECT_LT(f.largest_jump, 1.0) << hz;
        EXPECT_GT(f.lowest_rate, 0.99 * 4 * hz) << hz;
        EXPECT_LT(f.highest_rate, 1.01 * 4 * hz) << hz;
        // Behind the newest delivery by about the lag, never past it.
        const double behind = static_cast<double>(f.end) - f.line.at;
        EXPECT_GT(behind, 0) << hz;
        EXPECT_LT(behind, 2 * 4 * hz * CLOCK_LAG_NS / 1e9) << hz;
    }
}

// A peripheral that held 16,000 samples when capture started drains them
// in full frames (now and then one a little short), faster than it samples. A PCM that takes frames
// from the start then sees the line at a steady pace throughout: no jump, and never more than
// CLOCK_SLEW off the rate (a sound server follows it); the backlog waits in the stream and is taken
// back slowly afterwards.
TEST(ClockLine, ABacklogDrainedWhileAPcmTakesFramesKeepsTheLineSteady) {
    for (const double hz : {4000.0, 40000.0}) {
        Feed f;
        f.expected = 4 * hz;
        f.count_rates = true;
        f.peripheral(hz, 8.0, 16000);
        EXPECT_EQ(f.restarts, 0) << hz;
        // At most the backlog behind, never lapping the ring.
        EXPECT_LT(static_cast<double>(f.end) - f.line.at, 4 * 16000 + 2 * 4 * hz * 0.03) << hz;
        EXPECT_LT(f.largest_jump, 1.0) << hz;
        EXPECT_GE(f.lowest_rate, (1 - CLOCK_SLEW) * 4 * hz * 0.999) << hz;
        EXPECT_LE(f.highest_rate, (1 + CLOCK_SLEW) * 4 * hz * 1.001) << hz;
    }
}

// A PCM that began after the backlog (as every PCM does that started with
// capture) sees the line at the stream's pace from its first frame: the
// backlog's last full frames, a little short now and then, are no part of
// the stream's measure.
TEST(ClockLine, APcmThatBeganAfterTheBacklogSeesASteadyLine) {
    for (const double hz : {4000.0, 40000.0}) {
        Feed f;
        f.live = 0;
        f.pcm_after_backlog = true;
        f.expected = 4 * hz;
        f.peripheral(hz, 10.0, 16000);
        EXPECT_EQ(f.live, 1) << hz;
        EXPECT_EQ(f.restarts, 0) << hz;
        EXPECT_LT(f.largest_jump, 1.0) << hz;
        EXPECT_GE(f.lowest_rate, (1 - CLOCK_SLEW) * 4 * hz * 0.999) << hz;
        EXPECT_LE(f.highest_rate, (1 + CLOCK_SLEW) * 4 * hz * 1.001) << hz;
    }
}

// Before any PCM takes frames the line stands a lag behind each delivery,
// and the backlog the peripheral held when capture started is told as
// such: a PCM that begins then begins after it, with the stream's present.
TEST(ClockLine, WithNobodyFollowingItTheLineStandsALagBehindEachDelivery) {
    Feed f;
    f.live = 0;
    f.expected = 160000;
    f.peripheral(40000, 1.0, 16000);
    EXPECT_TRUE(f.line.backlog);
    const double lag = f.line.rate * CLOCK_LAG_NS / 1e9;
    EXPECT_NEAR(static_cast<double>(f.end) - f.position(f.now), lag, 0.02 * lag);
    EXPECT_EQ(f.restarts, 0);  // nobody followed it
    f.peripheral(40000, 3.0);
    EXPECT_FALSE(f.line.backlog);
}

// A stall in the middle of the backlog (a loaded machine) leaves it the
// backlog until it is drained.
TEST(ClockLine, AStallWithinTheBacklogLeavesItTheBacklog) {
    Feed f;
    f.deliver(20 * kMs, kFull);
    f.deliver(20 * kMs, kFull);
    f.deliver(100 * kMs, kFull);
    EXPECT_TRUE(f.line.backlog);
    f.deliver(20 * kMs, 2000);
    EXPECT_FALSE(f.line.backlog);
}

// What a peripheral held through a stall is the stream of the PCMs that
// take it: no backlog to begin after.
TEST(ClockLine, ADrainAfterAStallIsNoBacklog) {
    Feed f;
    f.peripheral(4000, 1.0);
    f.now += 500 * kMs;
    f.deliver(20 * kMs, kFull);
    EXPECT_TRUE(f.run.draining);
    EXPECT_FALSE(f.line.backlog);
}

// The drain ends with the first delivery that is not full; a peripheral at
// the link's limit, which never sends anything else, ends it after
// CLOCK_DRAIN_NS.
TEST(ClockLine, ADrainEndsAtTheFirstDeliveryThatIsNotFull) {
    Feed f;
    f.deliver(20 * kMs, kFull);
    EXPECT_TRUE(f.line.backlog);
    f.deliver(20 * kMs, kFull);
    EXPECT_TRUE(f.line.backlog);
    f.deliver(20 * kMs, kFull - 4);  // nearly full: the buffer dipped below a frame
    EXPECT_TRUE(f.line.backlog);
    f.deliver(20 * kMs, kFull);
    EXPECT_TRUE(f.line.backlog);
    f.deliver(20 * kMs, 3000);
    EXPECT_FALSE(f.line.backlog);
    f.deliver(20 * kMs, kFull);  // a full one later is no drain
    EXPECT_FALSE(f.line.backlog);
    EXPECT_FALSE(f.run.draining);

    Feed limit;
    while (limit.now < 5 * kSecond + CLOCK_DRAIN_NS - 30 * kMs) limit.deliver(20 * kMs, kFull);
    EXPECT_TRUE(limit.line.backlog);
    limit.deliver(40 * kMs, kFull);
    EXPECT_FALSE(limit.line.backlog);
}

// No delivery for longer than CLOCK_STALL_NS: the line waits at what was
// delivered, and when deliveries come again (the peripheral's backlog
// first) it goes on from there at a steady pace, without a jump: a PCM
// that takes frames loses none and is not flooded.
TEST(ClockLine, AStallHoldsTheLineAndItGoesOnWithoutAJump) {
    Feed f;
    f.expected = 16000;
    f.peripheral(4000, 15.0);  // measured precisely by then
    const double before = f.position(f.now);
    EXPECT_DOUBLE_EQ(f.position(f.now + 300 * kMs), static_cast<double>(f.end));
    EXPECT_TRUE(clock_position(&f.line, 0, f.now + 300 * kMs).caught_up);
    EXPECT_GT(static_cast<double>(f.end), before);
    f.now += 300 * kMs;
    f.count_rates = true;
    f.peripheral(4000, 5.0, 1200);  // what it sampled meanwhile
    EXPECT_EQ(f.restarts, 0);
    EXPECT_LT(f.largest_jump, 1.0);
    EXPECT_LE(f.highest_rate, (1 + CLOCK_SLEW) * 16000 * 1.001);
}

// A 10 kHz peripheral behind rate 16000: the line starts at the configured
// rate, falls behind, starts again once at the measured one, and follows
// it from then on.
TEST(ClockLine, AWrongRateStartsTheLineAgainOnceAtTheMeasuredRate) {
    Feed f;
    f.expected = 16000;
    f.peripheral(10000, 0.15);
    EXPECT_EQ(f.restarts, 0);
    f.peripheral(10000, 0.5);
    EXPECT_EQ(f.restarts, 1);
    f.peripheral(10000, 5.0);
    EXPECT_EQ(f.restarts, 1);
    EXPECT_NEAR(f.line.rate, 40000, 400);
}

// A lag behind where it should be, at a pace far from the stream's, is
// where the line gives up: it ran at a wrong rate. A little less, or behind
// at the stream's own pace (what a drain brought), is taken back slowly.
struct Adrift {
    double lags;
    double pace;  // the line's rate against the stream's
    int restarts;
};

TEST(ClockLine, ALagBehindAtAWrongPaceIsWhereTheLineStartsAgain) {
    for (const Adrift a : {Adrift{0.9, 0.6, 0}, Adrift{1.1, 0.6, 1}, Adrift{1.1, 1.0, 0},
                           Adrift{20, 1.0, 0}, Adrift{1.1, 1.04, 1}, Adrift{1.1, 0.98, 0}}) {
        Feed f;
        f.expected = 16000;
        f.peripheral(4000, 3.0);
        // The line as it stands, held back: where it is against the goal
        // after the next delivery.
        const double lag = f.run.base * CLOCK_LAG_NS / 1e9;
        const std::int64_t next = f.now + 10 * kMs;
        const double goal = static_cast<double>(f.end + 160) - lag;
        f.line.at = goal - a.lags * lag;
        f.line.ns = next;
        f.line.rate = a.pace * f.run.base;
        const long before = f.restarts;
        f.deliver(10 * kMs, 160);
        EXPECT_EQ(f.restarts - before, a.restarts) << a.lags << " lags at " << a.pace;
        EXPECT_NEAR(f.line.at, a.restarts ? goal : goal - a.lags * lag, 1.0) << a.lags;
    }
}

// However it fell behind (a stream far faster than the configuration
// says, in full frames that are no backlog's), the line never falls so far
// behind that the ring could not hold what a PCM at it takes next.
TEST(ClockLine, NeverFallsBehindFurtherThanTheRingHolds) {
    Feed f;
    f.expected = 16000;
    f.peripheral(4000, 1.0);
    double furthest = 0;
    for (int k = 0; k < 500; ++k) {
        f.deliver(21 * kMs, kFull);
        furthest = std::max(furthest, static_cast<double>(f.end) - f.position(f.now));
    }
    EXPECT_LE(furthest, CLOCK_MAX_BEHIND + kFull);
    EXPECT_GT(f.restarts, 0);
}

// Never back: the position a PCM may take is never before what it took,
// never past what was delivered, and what was delivered while there is no
// line.
TEST(ClockLine, APositionIsNeitherBeforeWhatWasTakenNorPastWhatCame) {
    clock_line line{};
    line.end = 1000;
    EXPECT_EQ(clock_position(&line, 200, 0).at, 1000u);  // no line
    line.rate = 16000;
    line.at = 500;
    line.ns = 0;
    EXPECT_EQ(clock_position(&line, 200, 0).at, 500u);
    EXPECT_EQ(clock_position(&line, 700, 0).at, 700u);
    EXPECT_EQ(clock_position(&line, 0, 10 * kMs).at, 660u);
    const struct clock_position past = clock_position(&line, 0, kSecond);
    EXPECT_EQ(past.at, 1000u);
    EXPECT_TRUE(past.caught_up);
    EXPECT_FALSE(clock_position(&line, 0, 10 * kMs).caught_up);
}

// A PCM's timer is due when the line reaches its mark, CLOCK_SLACK_NS
// later; a mark the line has reached is due now (0), and without a line
// there is no time to give.
TEST(ClockLine, AMarkIsDueWhenTheLineReachesIt) {
    clock_line line{};
    line.end = 100000;
    EXPECT_EQ(clock_due(&line, 500, 0), 0);
    line.rate = 16000;
    line.at = 1000;
    line.ns = kSecond;
    const std::int64_t due = clock_due(&line, 1160, kSecond);
    EXPECT_EQ(due, kSecond + 10 * kMs + CLOCK_SLACK_NS);
    // At the due time the line has the mark, and a moment before it has
    // not had it for longer than the slack.
    EXPECT_GE(clock_position(&line, 0, due).at, 1160u);
    EXPECT_LT(clock_position(&line, 0, due - CLOCK_SLACK_NS - kMs).at, 1160u);
    EXPECT_EQ(clock_due(&line, 1160, due), 0);
    EXPECT_EQ(clock_due(&line, 1000, kSecond), 0);
}

// The rate a configuration is told it is wrong by, once the stream runs at
// the peripheral's pace: far off after CLOCK_TELL_FAR_NS, a little off
// only after CLOCK_TELL_NS.
TEST(ClockLine, AWrongRateIsKnownFarOffSoonerThanALittleOff) {
    Feed f;
    f.expected = 16000;
    f.peripheral(10000, 0.25, 16000);  // a drain first: not measured
    EXPECT_EQ(clock_measured_rate(&f.run, f.end, f.now, 0).hz, 0);
    f.peripheral(10000, 0.1);
    EXPECT_EQ(clock_measured_rate(&f.run, f.end, f.now, CLOCK_TELL_FAR_NS).hz, 0);
    f.peripheral(10000, CLOCK_TELL_FAR_NS / 1e9);
    const clock_measure coarse = clock_measured_rate(&f.run, f.end, f.now, CLOCK_TELL_FAR_NS);
    // Within what it says it may be off by, and that about two deliveries
    // in the twenty or so it spans.
    EXPECT_NEAR(coarse.hz, 40000, 40000 * coarse.within);
    EXPECT_GT(coarse.within, 0.05);
    EXPECT_LT(coarse.within, 0.2);
    // What such a measure suggests is the common rate, not the measure.
    EXPECT_EQ(clock_rate_to_configure(coarse), 40000u);
    EXPECT_EQ(clock_measured_rate(&f.run, f.end, f.now, CLOCK_TELL_NS).hz, 0);
    f.peripheral(10000, CLOCK_TELL_NS / 1e9);
    const clock_measure settled = clock_measured_rate(&f.run, f.end, f.now, CLOCK_TELL_NS);
    EXPECT_NEAR(settled.hz, 40000, 40000 * settled.within);
    EXPECT_LT(settled.within, 0.03);
}

struct Verdict {
    const char* name;
    double coarse, settled, configured;
    int wrong;
};

void PrintTo(const Verdict& v, std::ostream* os) {
    *os << v.name;
}

class RateVerdict : public testing::TestWithParam<Verdict> {};

TEST_P(RateVerdict, TellsAWrongRateOnlyBeyondItsTolerance) {
    const Verdict& v = GetParam();
    EXPECT_EQ(clock_rate_is_wrong(v.coarse, v.settled, v.configured, 0.02), v.wrong);
}

INSTANTIATE_TEST_SUITE_P(Table, RateVerdict,
                         testing::Values(Verdict{"NothingKnown", 0, 0, 16000, 0},
                                         Verdict{"CoarseFarOff", 40000, 0, 16000, 1},
                                         Verdict{"CoarseWithinItsTolerance", 17000, 0, 16000, 0},
                                         Verdict{"CoarseJustBeyond", 17700, 0, 16000, 1},
                                         Verdict{"SettledALittleOff", 17000, 16400, 16000, 1},
                                         Verdict{"SettledRight", 17700, 16100, 16000, 0},
                                         Verdict{"SettledWithinTwoPercent", 0, 16300, 16000, 0},
                                         Verdict{"SettledSlow", 0, 15600, 16000, 1}),
                         [](const testing::TestParamInfo<Verdict>& info) {
                             return std::string(info.param.name);
                         });

// Four times the common rate nearest the measure, within what the measure
// may be off by (1 % at least); else the measure itself.
TEST(ClockLine, SuggestsFourTimesACommonRateOrTheMeasure) {
    EXPECT_EQ(clock_rate_to_configure({40120, 0.001}), 40000u);
    EXPECT_EQ(clock_rate_to_configure({176000, 0.001}), 176400u);
    EXPECT_EQ(clock_rate_to_configure({16050, 0.001}), 16000u);
    EXPECT_EQ(clock_rate_to_configure({100000, 0.001}), 100000u);
    EXPECT_EQ(clock_rate_to_configure({100030, 0.001}), 100040u);
    EXPECT_EQ(clock_rate_to_configure({37000, 0.1}), 40000u);     // a coarse measure
    EXPECT_EQ(clock_rate_to_configure({37000, 0.01}), 37000u);    // a close one
    EXPECT_EQ(clock_rate_to_configure({174000, 0.02}), 176400u);  // 44.1, not 40, kHz
}

}  // namespace
