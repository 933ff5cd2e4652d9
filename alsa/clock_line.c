/* SPDX-License-Identifier: MIT */
#include "clock_line.h"

#include <math.h>

/* The rate of `frames` that came in `ns` nanoseconds. */
static double per_second(uint64_t frames, int64_t ns) {
    return (double)frames * 1e9 / (double)ns;
}

double clock_line_at(const struct clock_line* line, int64_t now) {
    return line->at + line->rate * (double)(now - line->ns) / 1e9;
}

/* A checkpoint at `end`, and the measurement begun again from the oldest
 * one when the recent rate is off the measured one. */
static void check_pace(struct clock_run* run, uint64_t end, int64_t now) {
    const unsigned n = run->checks;
    if (n > 0 && now - run->check_ns[(n - 1) % CLOCK_CHECKS] < CLOCK_CHECK_NS) return;
    const unsigned oldest = n % CLOCK_CHECKS;
    if (n >= CLOCK_CHECKS && now > run->from_ns) {
        const double recent = per_second(end - run->check_end[oldest], now - run->check_ns[oldest]);
        const double since = per_second(end - run->from, now - run->from_ns);
        if (since > 0 && fabs(recent / since - 1.0) > CLOCK_REBASE) {
            run->from = run->check_end[oldest];
            run->from_ns = run->check_ns[oldest];
            run->from_deliveries = run->check_deliveries[oldest];
            run->measured = 0;
        }
    }
    run->check_end[oldest] = end;
    run->check_ns[oldest] = now;
    run->check_deliveries[oldest] = run->deliveries;
    run->checks = n + 1;
}

/* The run's pace: a stall starts a run anew, and a run begins with a drain
 * for as long as its deliveries are full. Through a drain the measurement
 * keeps beginning again; it begins for good with the first delivery at the
 * peripheral's pace. */
static void follow_pace(struct clock_run* run, uint64_t end, int full, int64_t now) {
    if (run->last_ns == 0 || now - run->last_ns > CLOCK_STALL_NS) {
        /* Capture begins with what the peripheral held, through any stall
         * until it is drained. */
        if (run->last_ns == 0) run->backlog = 1;
        run->run_ns = now;
        run->draining = 1;
    }
    ++run->deliveries;
    const int drained = run->draining;
    if (run->draining) {
        run->draining = full && now - run->run_ns < CLOCK_DRAIN_NS;
        if (!run->draining) run->backlog = 0;
        run->from = end;
        run->from_ns = now;
        run->from_deliveries = run->deliveries;
        run->checks = 0;
        run->measured = 0;
    }
    /* The delivery that ends a drain still holds some of what was held: the
     * told rate is measured from the one after it. */
    if (!drained && run->first_ns == 0) {
        run->first_ns = now;
        run->first_end = end;
        run->first_deliveries = run->deliveries;
    }
    run->last_ns = now;
    check_pace(run, end, now);
}

/* The rate the line runs at before its correction: the configuration's
 * until the measure is precise, or shows that the configuration is wrong.
 * The end of a delivery stands up to a delivery's worth off where a steady
 * stream would be, so a measure over n deliveries may be 2/n off. */
static void follow_rate(struct clock_run* run, uint64_t end, int64_t now, double expected) {
    if (run->base == 0) run->base = expected;
    if (now - run->from_ns < CLOCK_MEASURE_NS || run->deliveries <= run->from_deliveries) return;
    const double measured = per_second(end - run->from, now - run->from_ns);
    const double uncertain = 2.0 / (double)(run->deliveries - run->from_deliveries);
    if (run->measured || run->base <= 0 || uncertain <= CLOCK_PRECISE ||
        fabs(measured / run->base - 1.0) > CLOCK_REBASE + uncertain) {
        run->base = measured;
        run->measured = 1;
    }
}

int clock_follow(struct clock_run* run, struct clock_line* line, uint64_t end, unsigned size,
                 int64_t now, double expected, int live) {
    follow_pace(run, end, (uint64_t)size * 10 >= (uint64_t)CLOCK_FULL_DELIVERY * 9, now);
    follow_rate(run, end, now, expected);
    const uint64_t before = line->end;
    line->end = end;
    line->backlog = run->draining && run->backlog;
    const double rate = run->base;
    if (rate <= 0) return 0; /* no line: the position is what was delivered */

    const double lag = rate * (double)CLOCK_LAG_NS / 1e9;
    const double goal = (double)end - lag;
    int started_again = 0;
    double at;
    if (line->rate == 0 || !live) {
        /* Nobody follows the line yet: it starts at the newest delivery. */
        started_again = line->rate != 0;
        at = goal;
    } else {
        /* It waited at what was delivered when frames came late. */
        at = clock_line_at(line, now);
        if (at > (double)before) at = (double)before;
        /* Far behind at a pace far from the stream's: it ran at a wrong
         * rate (the configuration's, before the rate was measured), and
         * starts again where it should be. Behind at the stream's pace, it
         * holds what a drain brought, and takes it back slowly. */
        const int off_pace = fabs(line->rate / rate - 1.0) > CLOCK_REBASE;
        if ((off_pace && at < goal - CLOCK_ADRIFT * lag) || at < (double)end - CLOCK_MAX_BEHIND) {
            at = goal;
            started_again = 1;
        }
    }
    double correction = (goal - at) * 1e9 / (double)CLOCK_CORRECT_NS;
    if (correction > CLOCK_SLEW * rate) correction = CLOCK_SLEW * rate;
    if (correction < -CLOCK_SLEW * rate) correction = -CLOCK_SLEW * rate;
    line->at = at;
    line->ns = now;
    line->rate = rate + correction;
    return started_again ? CLOCK_STARTED_AGAIN : 0;
}

struct clock_position clock_position(const struct clock_line* line, uint64_t taken, int64_t now) {
    struct clock_position p = {line->end, 0};
    if (line->rate > 0) {
        const double at = clock_line_at(line, now);
        if (at < (double)line->end) {
            p.at = at > (double)taken ? (uint64_t)at : taken;
        } else {
            p.caught_up = 1;
        }
    }
    if (p.at < taken) p.at = taken; /* a delivery the record does not show yet */
    return p;
}

int64_t clock_due(const struct clock_line* line, uint64_t target, int64_t now) {
    if (line->rate <= 0) return 0;
    const double t = (double)line->ns + ((double)target - line->at) * 1e9 / line->rate;
    return t > (double)now ? (int64_t)t + CLOCK_SLACK_NS : 0;
}

struct clock_measure clock_measured_rate(const struct clock_run* run, uint64_t end, int64_t now,
                                         int64_t at_least_ns) {
    struct clock_measure m = {0, 1};
    if (run->first_ns == 0 || now - run->first_ns < at_least_ns || now <= run->first_ns ||
        run->deliveries <= run->first_deliveries) {
        return m;
    }
    m.hz = per_second(end - run->first_end, now - run->first_ns);
    m.within = 2.0 / (double)(run->deliveries - run->first_deliveries);
    return m;
}

int clock_rate_is_wrong(double coarse, double settled, double configured, double tolerance) {
    if (configured <= 0) return 0;
    if (settled > 0) return fabs(settled / configured - 1.0) > tolerance;
    return coarse > 0 && fabs(coarse / configured - 1.0) > CLOCK_TELL_FAR;
}

unsigned clock_rate_to_configure(struct clock_measure m) {
    static const unsigned rates[] = {4000,  8000,  10000, 11025, 12000, 16000, 20000,
                                     22050, 24000, 32000, 40000, 44100, 48000};
    const double within = m.within > 0.01 ? m.within : 0.01;
    unsigned best = 0;
    double nearest = within;
    for (unsigned k = 0; k < sizeof rates / sizeof rates[0]; ++k) {
        const double off = fabs(m.hz / (4.0 * rates[k]) - 1.0);
        if (off <= nearest) {
            nearest = off;
            best = 4 * rates[k];
        }
    }
    return best != 0 ? best : 40u * (unsigned)(m.hz / 40.0 + 0.5);
}
