/* SPDX-License-Identifier: MIT */
/* The sound card's clock: a line that the stream position follows, moving
 * on smoothly between the library's deliveries, which come a poll's worth at
 * a time, 10 to 25 ms apart.
 *
 * The capture thread tells the clock of every delivery (clock_follow); the
 * PCMs read where the line stands (clock_position) and when it will reach a
 * mark (clock_due). Nothing here reads a clock or takes a lock: every time
 * is passed in, in nanoseconds of one monotonic clock, so that a test drives
 * the line through any sequence of deliveries. */
#ifndef ORVANE_CLOCK_LINE_H
#define ORVANE_CLOCK_LINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How far the line runs behind the newest delivery: more than the longest
 * time between two (a 10 ms pause and up to 10.7 ms of bus for a frame),
 * so that it moves on smoothly until the next one comes. */
#define CLOCK_LAG_NS 30000000LL
/* The rate is measured from this long on; before, a new line runs at the
 * rate the configuration says. The measure replaces that rate once it is
 * precise (a delivery's worth is at most CLOCK_PRECISE of what it spans),
 * or sooner when it is off by more than CLOCK_REBASE beyond what it may be
 * wrong by: the configuration's rate is wrong. */
#define CLOCK_MEASURE_NS 200000000LL
#define CLOCK_PRECISE 0.002
/* No delivery for this long: the stream stalled, and its pace is measured
 * anew from the next one. */
#define CLOCK_STALL_NS 60000000LL
/* The line's speed is the measured rate, corrected towards where it should
 * be by what it is off over CLOCK_CORRECT_NS, but never by more than
 * CLOCK_SLEW of the rate: a clock that a sound server follows changes its
 * pace slowly. */
#define CLOCK_CORRECT_NS 2000000000LL
#define CLOCK_SLEW 0.01
/* A line this many lags behind where it should be, at a pace more than
 * CLOCK_REBASE off the stream's, ran at a wrong rate (the configuration's,
 * before the stream's was measured): it starts again there. */
#define CLOCK_ADRIFT 1.0
/* The most the line may fall behind the newest delivery, in frames, however
 * it got there: the stream ring must still hold what a PCM at the line
 * takes next. */
#define CLOCK_MAX_BEHIND (1u << 17)
/* Checkpoints of the stream, one each CLOCK_CHECK_NS; the last CLOCK_CHECKS
 * of them show its recent rate. When that is more than CLOCK_REBASE off the
 * rate since the measurement began, the stream changed pace, and the
 * measurement begins again from the oldest checkpoint. */
#define CLOCK_CHECK_NS 250000000LL
#define CLOCK_CHECKS 8
#define CLOCK_REBASE 0.03
/* A peripheral that held samples before capture started (or through a
 * stall) sends full frames, and the library full deliveries, until it has
 * drained them: the stream runs faster than the peripheral samples
 * meanwhile. The first delivery that is not full is at its own pace; at the
 * latest CLOCK_DRAIN_NS into a run (a peripheral at the link's limit sends
 * full frames for ever). */
#define CLOCK_DRAIN_NS 10000000000LL
/* The most a delivery holds; one of nine tenths of it or more is full: a
 * peripheral draining what it held sends a frame a little short now and
 * then, as its buffer dips below a frame. */
#define CLOCK_FULL_DELIVERY 4000u
/* The rate told when the configuration is wrong: measured from the first
 * delivery at the peripheral's pace, and told once it is known. A rate far
 * off is known sooner than one a little off. */
#define CLOCK_TELL_FAR_NS 300000000LL
#define CLOCK_TELL_FAR 0.10
#define CLOCK_TELL_NS 1500000000LL
/* A PCM's timer fires this much after the line is due to reach its mark,
 * for the little the next delivery may hold the line back. */
#define CLOCK_SLACK_NS 2000000LL

/* Where the line stands: the stream position `at` at time `ns`, moving on at
 * `rate` frames a second (0: no line yet, the position is what was
 * delivered); the newest delivery's end; and whether the stream is still
 * the backlog that the peripheral held when capture started, drained in
 * full deliveries. */
struct clock_line {
    uint64_t end;
    double at;
    int64_t ns;
    double rate;
    int backlog;
};

/* The capture thread's own record of the run. Zero: no delivery yet. */
struct clock_run {
    int64_t last_ns; /* the last delivery */
    int64_t run_ns;  /* when deliveries began again after a stall */
    int draining;    /* full deliveries only, since then */
    int backlog;     /* ... and that was the run capture started with */
    uint64_t from;   /* where the rate's measurement began */
    int64_t from_ns;
    unsigned long deliveries, from_deliveries; /* so far, and where it began */
    uint64_t check_end[CLOCK_CHECKS];
    int64_t check_ns[CLOCK_CHECKS];
    unsigned long check_deliveries[CLOCK_CHECKS];
    unsigned checks;    /* taken since the measurement began */
    double base;        /* the rate the line runs at, before its correction */
    int measured;       /* ... the measure's, from now on */
    uint64_t first_end; /* the first delivery at the peripheral's pace */
    int64_t first_ns;
    unsigned long first_deliveries;
};

/* What clock_follow did besides moving the line on. */
enum {
    CLOCK_STARTED_AGAIN = 1 /* the line jumped: timers set from it are wrong */
};

/* After a delivery of `size` frames that brought the stream to `end` at
 * `now`: the line moves on from where
 * it stood, at the measured rate (`expected` until that is measured),
 * corrected slowly towards CLOCK_LAG_NS behind `end`; through a drain it
 * may fall further behind, and the correction takes that back afterwards.
 * While `live` is 0 (no PCM has taken a frame of the stream yet) it is set
 * CLOCK_LAG_NS behind the newest delivery at each one instead: nobody
 * follows it yet, and a backlog is not the stream's present. Returns
 * CLOCK_STARTED_AGAIN or 0. */
int clock_follow(struct clock_run* run, struct clock_line* line, uint64_t end, unsigned size,
                 int64_t now, double expected, int live);

/* The line's position at `now`. */
double clock_line_at(const struct clock_line* line, int64_t now);

/* What a PCM that has taken the stream up to `taken` may take at `now`: the
 * line's position, never past what was delivered nor back before `taken`;
 * what was delivered while there is no line. `caught_up`: the line has
 * reached what was delivered (frames are late). */
struct clock_position {
    uint64_t at;
    int caught_up;
};
struct clock_position clock_position(const struct clock_line* line, uint64_t taken, int64_t now);

/* When the line reaches the stream position `target`, seen at `now`, and
 * CLOCK_SLACK_NS more: a time after `now`, or 0 when there is no line or it
 * is there already. */
int64_t clock_due(const struct clock_line* line, uint64_t target, int64_t now);

/* The stream's rate in frames a second, measured from its first delivery
 * at the peripheral's pace to the delivery that brought it to `end` at
 * `now`, once that span is `at_least_ns` long (0 before), and the part of
 * it the measure may be off by: the end of a delivery stands up to a
 * delivery's worth off where a steady stream would be. */
struct clock_measure {
    double hz;
    double within;
};
struct clock_measure clock_measured_rate(const struct clock_run* run, uint64_t end, int64_t now,
                                         int64_t at_least_ns);

/* Whether a rate measured over CLOCK_TELL_FAR_NS (`coarse`) or over
 * CLOCK_TELL_NS (`settled`; 0 while not known yet) shows that the stream does
 * not run at `configured`: the coarse one when more than CLOCK_TELL_FAR off,
 * the settled one when more than `tolerance` off. */
int clock_rate_is_wrong(double coarse, double settled, double configured, double tolerance);

/* The rate to configure for a stream measured at `m`: four times the
 * peripheral's common rate nearest the measure, when within what the
 * measure may be off by (1 % at least); else the measure to 40 Hz. */
unsigned clock_rate_to_configure(struct clock_measure m);

#ifdef __cplusplus
}
#endif

#endif
