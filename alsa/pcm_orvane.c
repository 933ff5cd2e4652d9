// SPDX-License-Identifier: MIT
// An ALSA capture PCM over liborvane: the voice peripheral as a sound card.
//
//   pcm.orvane { type orvane  device "/dev/spidev0.0"  cs_gpio 25  rate 16000 }
//
// The library has one instance per process: the first open initialises it
// and starts capture; later opens with the same device and line reuse it;
// an open with another device or line initialises it again when no PCM is
// open. When the last PCM closes, capture stops: the bus goes quiet and the
// node is free for another process; the next open starts it again. One
// process at a time captures from a node: the library's lock on it says so.
//
// The library's callback appends every delivery to one stream, a ring that
// all PCMs of the process share; it takes no lock, allocates nothing and
// never blocks. Each PCM has its own position in that stream, from its
// start on, and its own eventfd that the callback signals. The PCM's buffer
// is alsa-lib's (pseudo-mmap): whenever alsa-lib asks for the hardware
// position, the frames that arrived since are copied in behind what the
// application has not read yet, so every access (read/write or mmap, with
// commits of any size) sees the same stream. Frames that would not fit are
// an overrun, told as such; nothing is made up to fill a gap.
//
// The library delivers a poll's worth at a time, 10 to 25 ms apart. A sound
// card's position moves on smoothly, and clients that schedule by the clock
// (PipeWire's timer, JACK's one period a wake-up) follow it only then. So
// the hardware position follows a clock line that the capture thread keeps:
// it runs at the stream's measured rate, about CLOCK_LAG_NS behind the
// newest delivery, and each delivery moves it a little towards there; it
// never passes what was delivered. Until the rate is measured (the first
// 200 ms, and while the peripheral drains what it held before capture
// started) it runs at the configured rate. A PCM is woken by a timer when
// the line will have reached avail_min, and by the callback when a late
// delivery brings it or the line had to start again.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "orvane.h"

#define RING_FRAMES (1u << 18)       /* a power of two, over twice the largest buffer */
#define MAX_BUFFER_FRAMES (1u << 17) /* what a PCM may ask for, at most */
#define MIN_BUFFER_FRAMES 4000u      /* one whole delivery fits, whatever the rest */
#define MAX_DELIVERY 4000u           /* samples of one callback, at most */
#define MAX_PCMS 32u                 /* open at once in one process */
#define FRAME_BYTES 4u
#define PERIOD_CHOICES 1024u /* periods of whole 20 ms a PCM offers, at most */

/* The stream: what the library delivered since capture started. Only the
 * capture thread writes it; every PCM reads it. Zero at load (.bss). */
static _Atomic int32_t ring[RING_FRAMES];
static _Atomic uint64_t ring_tail; /* samples delivered so far */

/* The clock line: the stream position `line_at` at CLOCK_MONOTONIC time
 * `line_ns`, moving on at `line_rate` frames a second (0: no line yet, the
 * position is what was delivered), and the newest delivery's end. Written
 * together by the capture thread; a reader retries while the count is odd
 * or changed under it (the writer never waits). */
static _Atomic uint32_t clock_seq;
static _Atomic uint64_t clock_end;
static _Atomic double clock_line_at;
static _Atomic int64_t clock_line_ns;
static _Atomic double clock_line_rate;
static _Atomic double expected_rate;

/* How far the line runs behind the newest delivery: more than the longest
 * time between two (a 10 ms pause and up to 10.7 ms of bus for a frame), so
 * that it moves on smoothly until the next comes. */
#define CLOCK_LAG_NS 30000000LL
/* The rate is measured from this long on; before, a new line runs at the
 * rate the configuration says (`expected_rate`, set as capture starts). */
#define CLOCK_MEASURE_NS 200000000LL
/* No delivery for this long: the stream stalled, and the clock starts anew
 * with the next. */
#define CLOCK_STALL_NS 60000000LL
/* Each delivery moves the line this part of the way to where it should be. */
#define CLOCK_PULL 0.0625
/* How many lags behind where it should be the line may fall. */
#define CLOCK_ADRIFT 4.0
/* A PCM's timer fires this much after the line is due to reach its mark. */
#define CLOCK_SLACK_NS 2000000LL

/* Where the stream stood at a checkpoint of the capture thread's, one each
 * CLOCK_CHECK_NS; the last CLOCK_CHECKS of them show its recent rate. When
 * that is more than CLOCK_REBASE off the rate since the measurement began,
 * the stream changed pace (a peripheral draining what it held before
 * capture started, which at 40 kHz takes seconds), and the measurement
 * begins again from the oldest checkpoint. */
#define CLOCK_CHECK_NS 250000000LL
#define CLOCK_CHECKS 8
#define CLOCK_REBASE 0.03

/* A peripheral that held samples before capture started (or through a
 * stall) sends full frames, and the library full deliveries, until it has
 * drained them: at 40 kHz that takes seconds, and the stream runs faster
 * than the peripheral samples meanwhile. The first delivery that is not
 * full is at its own pace, and the measurements begin again there; at the
 * latest CLOCK_DRAIN_NS into a run (a peripheral at the link's limit sends
 * full frames for ever). */
#define CLOCK_DRAIN_NS 10000000000LL

/* The capture thread's own: its first delivery at the peripheral's pace,
 * where its measurement began, when the last delivery came, and its
 * checkpoints. */
static struct {
    int64_t first_ns; /* the first at the peripheral's pace, for the rate told */
    uint64_t first_end;
    int64_t run_ns; /* when deliveries began again after a stall */
    int draining;   /* full deliveries only, since then */
    uint64_t from;
    int64_t from_ns, last_ns;
    uint64_t check_end[CLOCK_CHECKS];
    int64_t check_ns[CLOCK_CHECKS];
    unsigned checks; /* taken since the measurement began */
} clock_run;

/* A PCM's wake-up. The eventfd is made once for a slot and kept open for
 * the life of the process, so that the capture thread can never write to a
 * descriptor that was closed and reused. */
struct slot {
    _Atomic int wake;         /* eventfd + 1; 0 until made */
    int timer;                /* its timer: timerfd + 1, made with the eventfd */
    _Atomic int active;       /* the callback signals it */
    _Atomic uint64_t wake_at; /* ... once the stream's tail reaches this */
    int in_use;               /* held by an open PCM (under the lock) */
};
static struct slot slots[MAX_PCMS];

/* Opens and closes only; never taken by the capture thread. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    int started; /* the library captures */
    int bound;   /* ... from device and cs_gpio */
    char device[PATH_MAX];
    int cs_gpio;
    int open_count; /* PCMs open */
    pid_t pid;      /* the process that started capture */
} owner;

static void measure_rate(uint64_t tail);
static int64_t monotonic_ns(void);

struct clock_line {
    uint64_t end; /* the newest delivery's end */
    double at;    /* the line's position at ns */
    int64_t ns;
    double rate; /* frames a second; 0: no line */
};

/* The line's position at `now`. */
static double line_at(const struct clock_line* c, int64_t now) {
    return c->at + c->rate * (double)(now - c->ns) / 1e9;
}

/* The rate of `frames` that came in `ns` nanoseconds. */
static double per_second(uint64_t frames, int64_t ns) {
    return (double)frames * 1e9 / (double)ns;
}

/* Every access is sequentially consistent: a reader that finds the same
 * even count before and after its loads has read one record whole. */
static void publish_clock(const struct clock_line* c) {
    const uint32_t seq = atomic_load(&clock_seq);
    atomic_store(&clock_seq, seq + 1);
    atomic_store(&clock_end, c->end);
    atomic_store(&clock_line_at, c->at);
    atomic_store(&clock_line_ns, c->ns);
    atomic_store(&clock_line_rate, c->rate);
    atomic_store(&clock_seq, seq + 2);
}

static struct clock_line read_clock(void) {
    struct clock_line c;
    for (;;) {
        const uint32_t seq = atomic_load(&clock_seq);
        c.end = atomic_load(&clock_end);
        c.at = atomic_load(&clock_line_at);
        c.ns = atomic_load(&clock_line_ns);
        c.rate = atomic_load(&clock_line_rate);
        if (!(seq & 1) && atomic_load(&clock_seq) == seq) return c;
    }
}

/* A checkpoint at `end`, and the measurement begun again from the oldest
 * one when the recent rate is off the measured one. */
static void check_pace(uint64_t end, int64_t now) {
    const unsigned n = clock_run.checks;
    if (n > 0 && now - clock_run.check_ns[(n - 1) % CLOCK_CHECKS] < CLOCK_CHECK_NS) return;
    const unsigned oldest = n % CLOCK_CHECKS;
    if (n >= CLOCK_CHECKS && now > clock_run.from_ns) {
        const double recent =
            per_second(end - clock_run.check_end[oldest], now - clock_run.check_ns[oldest]);
        const double since = per_second(end - clock_run.from, now - clock_run.from_ns);
        if (since > 0 && fabs(recent / since - 1.0) > CLOCK_REBASE) {
            clock_run.from = clock_run.check_end[oldest];
            clock_run.from_ns = clock_run.check_ns[oldest];
        }
    }
    clock_run.check_end[oldest] = end;
    clock_run.check_ns[oldest] = now;
    clock_run.checks = n + 1;
}

/* On the capture thread, after a delivery that brought the stream to
 * `end` (a full one when `full`): the rate is what came since the
 * measurement began (all of it, so that the jitter of single deliveries
 * averages out), and the line moves a part of the way to CLOCK_LAG_NS
 * behind `end`. While a new measurement is too short, a line there is
 * keeps its rate, and a new one runs at the expected rate. Tells whether
 * the line started again from its goal: the PCMs' timers, set for where it
 * was, are wrong. */
static int follow_delivery(uint64_t end, int full) {
    const int64_t now = monotonic_ns();
    struct clock_line c = read_clock();
    if (clock_run.last_ns == 0 || now - clock_run.last_ns > CLOCK_STALL_NS) {
        clock_run.run_ns = now;
        clock_run.draining = 1;
        c.rate = 0;
    }
    /* Through a drain the line runs at the expected rate (which the
     * peripheral samples at, when the configuration is right); the
     * measurement begins at its end, and with the first delivery of a run
     * that is not a drain. */
    if (clock_run.draining) {
        clock_run.draining = full && now - clock_run.run_ns < CLOCK_DRAIN_NS;
        clock_run.from = end;
        clock_run.from_ns = now;
        clock_run.checks = 0;
    }
    clock_run.last_ns = now;
    check_pace(end, now);
    c.end = end;
    const int measured = now - clock_run.from_ns >= CLOCK_MEASURE_NS;
    int jumped = 0;
    const double expected = atomic_load_explicit(&expected_rate, memory_order_relaxed);
    if (measured || c.rate != 0 || expected > 0) {
        const double rate = measured ? per_second(end - clock_run.from, now - clock_run.from_ns)
                            : c.rate != 0 ? c.rate
                                          : expected;
        const double goal = (double)end - rate * (double)CLOCK_LAG_NS / 1e9;
        const double line = line_at(&c, now);
        /* A line that reached what was delivered (frames came late), or
         * fell CLOCK_ADRIFT lags behind where it should be (it ran at a rate
         * far from the stream's: a wrong one in the configuration), starts
         * again from the goal: its lag is what keeps it smooth. Through a
         * drain at 40 kHz, 10 % faster than the line, it runs about 1.4
         * lags behind. */
        const int off = line >= (double)end || line < goal - CLOCK_ADRIFT * ((double)end - goal);
        jumped = c.rate != 0 && off;
        c.at = c.rate == 0 || off ? goal : line + CLOCK_PULL * (goal - line);
        c.ns = now;
        c.rate = rate;
    }
    publish_clock(&c);
    return jumped;
}

/* The library's callback, on its capture thread. */
static void on_samples(const int32_t* samples, int count) {
    if (count <= 0) return;
    if ((unsigned)count > MAX_DELIVERY) count = MAX_DELIVERY;
    const uint64_t tail = atomic_load_explicit(&ring_tail, memory_order_relaxed);
    /* A reader that sees one of these samples sees the tail published
     * before them (its acquire fence pairs with this one). */
    atomic_thread_fence(memory_order_release);
    for (int i = 0; i < count; ++i) {
        atomic_store_explicit(&ring[(tail + (uint64_t)i) & (RING_FRAMES - 1)], samples[i],
                              memory_order_relaxed);
    }
    const uint64_t end = tail + (uint64_t)count;
    atomic_store_explicit(&ring_tail, end, memory_order_release);
    const int jumped = follow_delivery(end, (unsigned)count == MAX_DELIVERY);
    measure_rate(end);
    const uint64_t one = 1;
    for (unsigned k = 0; k < MAX_PCMS; ++k) {
        if (!atomic_load_explicit(&slots[k].active, memory_order_acquire)) continue;
        /* Not before the PCM has avail_min frames: no wake-up for less,
         * unless the line jumped and the PCM's timer is wrong. */
        if (!jumped && end < atomic_load_explicit(&slots[k].wake_at, memory_order_relaxed)) {
            continue;
        }
        const int fd = atomic_load_explicit(&slots[k].wake, memory_order_relaxed) - 1;
        /* Non-blocking; a counter that cannot grow already wakes the reader. */
        if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        }
    }
}

struct orvane_pcm {
    snd_pcm_ioplug_t io;
    unsigned slot;               /* its wake-up: the eventfd is io.poll_fd */
    uint64_t pos;                /* the next sample of the stream this PCM takes */
    snd_pcm_uframes_t hw;        /* frames placed in the buffer, modulo the boundary */
    snd_pcm_uframes_t boundary;  /* where alsa-lib's positions wrap */
    snd_pcm_uframes_t avail_min; /* readable from this many frames on */
    int xrun;                    /* frames were lost: an overrun until prepared */
    uint64_t told_end;           /* the delivery a stalled stream was last told at */
    unsigned rate;               /* the configuration's: what the stream should carry */
};

/* The stream's rate, measured by the callback over the first seconds of a
 * capture, from the end of its first delivery at the peripheral's pace to
 * the end of a later one;
 * 0 until then. Whether this process has told a wrong rate: once is enough. */
static _Atomic uint32_t measured_rate;
static _Atomic int rate_told;
#define RATE_MEASURE_NS 1500000000LL
#define RATE_TOLERANCE 0.02

static int64_t monotonic_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* On the capture thread, after follow_delivery() took the delivery that
 * brought the stream to `end`. */
static void measure_rate(uint64_t end) {
    if (atomic_load_explicit(&measured_rate, memory_order_relaxed) != 0) return;
    const int64_t now = clock_run.last_ns;
    if (clock_run.draining) return;
    if (clock_run.first_ns == 0) {
        clock_run.first_ns = now;
        clock_run.first_end = end;
        return;
    }
    if (now - clock_run.first_ns < RATE_MEASURE_NS) return;
    const double hz = per_second(end - clock_run.first_end, now - clock_run.first_ns);
    atomic_store_explicit(&measured_rate, hz >= 1 ? (uint32_t)(hz + 0.5) : 1, memory_order_release);
}

/* A new capture measures anew, and its clock starts anew (under the lock,
 * with no capture thread). */
static void forget_rate(void) {
    memset(&clock_run, 0, sizeof clock_run);
    atomic_store(&measured_rate, 0);
}

/* The rate of four times a peripheral's common rate nearest `measured`,
 * when within 1 % of one; else `measured` to 40 Hz. */
static unsigned likely_rate(double measured) {
    static const unsigned rates[] = {4000,  8000,  10000, 11025, 12000, 16000, 20000,
                                     22050, 24000, 32000, 40000, 44100, 48000};
    for (size_t k = 0; k < sizeof rates / sizeof rates[0]; ++k) {
        const double r = 4.0 * rates[k];
        if (measured > 0.99 * r && measured < 1.01 * r) return 4 * rates[k];
    }
    return 40u * (unsigned)(measured / 40.0 + 0.5);
}

/* A rate more than 2 % off the configured one is told once, with the line
 * that mends it: every recording would play at the wrong speed. */
static void tell_wrong_rate(const struct orvane_pcm* p) {
    const uint32_t hz = atomic_load_explicit(&measured_rate, memory_order_acquire);
    if (hz == 0 || atomic_load_explicit(&rate_told, memory_order_relaxed)) return;
    if (fabs((double)hz / p->rate - 1.0) <= RATE_TOLERANCE) return;
    if (atomic_exchange(&rate_told, 1)) return;
    SNDERR(
        "orvane: warning: the samples arrive at about %u Hz, but pcm.orvane says rate %u: "
        "recordings play at the wrong speed; put \"rate %u\" in its configuration (four times "
        "the peripheral's rate)",
        (unsigned)hz, p->rate, likely_rate(hz));
}

static void signal_wake(const struct orvane_pcm* p) {
    const uint64_t one = 1;
    if (write(p->io.poll_fd, &one, sizeof one) < 0) {
    }
}

static void clear_wake(const struct orvane_pcm* p) {
    uint64_t count;
    if (read(p->io.poll_fd, &count, sizeof count) < 0) {
    }
}

/* The PCM's timer: set for a CLOCK_MONOTONIC time, or off (0). */
static void set_timer(const struct orvane_pcm* p, int64_t at_ns) {
    struct itimerspec t;
    memset(&t, 0, sizeof t);
    t.it_value.tv_sec = (time_t)(at_ns / 1000000000LL);
    t.it_value.tv_nsec = (long)(at_ns % 1000000000LL);
    timerfd_settime(slots[p->slot].timer - 1, TFD_TIMER_ABSTIME, &t, NULL);
}

/* Both descriptors read empty: the callback's wake-up and the timer's. */
static void clear_wakes(const struct orvane_pcm* p) {
    clear_wake(p);
    uint64_t count;
    if (read(slots[p->slot].timer - 1, &count, sizeof count) < 0) {
    }
}

/* Started, not stopped or paused: the PCM takes samples, and the callback
 * wakes it. */
static int is_active(const struct orvane_pcm* p) {
    return atomic_load_explicit(&slots[p->slot].active, memory_order_relaxed);
}

static void set_active(const struct orvane_pcm* p, int active) {
    atomic_store_explicit(&slots[p->slot].active, active, memory_order_release);
}

/* The callback wakes the PCM once the stream holds `more` frames past
 * `from`: when it has avail_min frames to read, and not for less. Early is
 * harmless (poll then finds it not readable and waits on). */
static void wake_when(const struct orvane_pcm* p, uint64_t from, uint64_t more) {
    atomic_store_explicit(&slots[p->slot].wake_at, from + more, memory_order_relaxed);
}

static void wait_until(const struct orvane_pcm* p, uint64_t target);

/* From now on the PCM takes what is delivered; nothing from before. */
static void take_from_now(struct orvane_pcm* p) {
    p->pos = atomic_load_explicit(&ring_tail, memory_order_acquire);
    clear_wakes(p);
    wait_until(p, p->pos + p->avail_min);
    set_active(p, 1);
}

static void overrun(struct orvane_pcm* p) {
    p->xrun = 1;
    set_active(p, 0);
    signal_wake(p); /* poll tells it at once, and keeps telling it */
}

/* Frames in the buffer that the application has not taken. */
static snd_pcm_uframes_t held(const struct orvane_pcm* p) {
    const snd_pcm_uframes_t appl = p->io.appl_ptr;
    return p->hw >= appl ? p->hw - appl : p->hw + p->boundary - appl;
}

/* Frames delivered up to `tail` that are not in the buffer yet. */
static uint64_t pending_until(const struct orvane_pcm* p, uint64_t tail) {
    return tail > p->pos ? tail - p->pos : 0;
}

/* The position at `now`: the clock line's, never past what was delivered
 * nor back before what the PCM has taken; what was delivered while there is
 * no line. */
struct smooth {
    uint64_t at;   /* the stream position the PCM may take up to */
    int caught_up; /* the line has reached what was delivered */
    struct clock_line c;
};

static struct smooth smooth_position(const struct orvane_pcm* p, int64_t now) {
    struct smooth m;
    m.c = read_clock();
    m.at = m.c.end;
    m.caught_up = 0;
    if (m.c.rate > 0) {
        const double line = line_at(&m.c, now);
        if (line < (double)m.c.end) {
            m.at = line > (double)p->pos ? (uint64_t)line : p->pos;
        } else {
            m.caught_up = 1;
        }
    }
    if (m.at < p->pos) m.at = p->pos; /* a delivery the record has not shown yet */
    return m;
}

/* Whether `pending` frames more would not fit behind the unread ones; also
 * when the unread ones do not fit any more (snd_pcm_rewind past what the
 * buffer still holds): those frames are lost. */
static int would_overrun(const struct orvane_pcm* p, uint64_t pending) {
    const snd_pcm_uframes_t unread = held(p);
    return unread > p->io.buffer_size || pending > p->io.buffer_size - unread;
}

/* alsa-lib's I/O-plugin layer moves the application's position by whatever
 * snd_pcm_forward asks, past frames that have not arrived. The frames it
 * skipped are then the stream's next ones: they are dropped as they come,
 * and nothing is read in their place. */
static void follow_forward(struct orvane_pcm* p) {
    const snd_pcm_uframes_t appl = p->io.appl_ptr;
    const snd_pcm_uframes_t ahead = appl >= p->hw ? appl - p->hw : appl + p->boundary - p->hw;
    if (ahead == 0 || ahead > p->boundary / 2) return; /* at or behind the hardware */
    p->pos += ahead;
    p->hw = appl;
}

/* snd_pcm_reset() puts alsa-lib's positions back to 0 without telling the
 * plugin: what was buffered is dropped, and the PCM goes on from now. */
static void follow_reset(struct orvane_pcm* p) {
    if (p->io.hw_ptr == p->hw) return;
    p->hw = p->io.hw_ptr;
    if (is_active(p)) take_from_now(p);
}

static void write_frames(const struct orvane_pcm* p, const snd_pcm_channel_area_t* area,
                         uint64_t from, snd_pcm_uframes_t offset, snd_pcm_uframes_t count) {
    char* base = (char*)area->addr + area->first / 8;
    const size_t step = area->step / 8;
    /* In runs that wrap neither the ring nor the buffer: no division per
     * frame. */
    offset %= p->io.buffer_size;
    while (count > 0) {
        const uint64_t at = from & (RING_FRAMES - 1);
        snd_pcm_uframes_t run = count;
        if (run > RING_FRAMES - at) run = (snd_pcm_uframes_t)(RING_FRAMES - at);
        if (run > p->io.buffer_size - offset) run = p->io.buffer_size - offset;
        char* to = base + (size_t)offset * step;
        for (snd_pcm_uframes_t i = 0; i < run; ++i, to += step) {
            const int32_t v = atomic_load_explicit(&ring[at + i], memory_order_relaxed);
            memcpy(to, &v, sizeof v);
        }
        from += run;
        offset = (offset + run) % p->io.buffer_size;
        count -= run;
    }
}

/* The PCM is not readable until its position reaches the stream position
 * `target`. On a clock line, the timer is set for when the line will be
 * there (CLOCK_SLACK_NS later, for the little the next delivery may pull it
 * back); if the frames are late by then, the callback wakes it when they
 * come. Without a line, the callback wakes it when they are delivered. */
static void wait_until(const struct orvane_pcm* p, uint64_t target) {
    const int64_t now = monotonic_ns();
    const struct smooth m = smooth_position(p, now);
    int64_t at_ns = 0;
    if (m.c.rate > 0) {
        const double t =
            (double)m.c.ns + ((double)target - m.c.at) * 1e9 / m.c.rate + CLOCK_SLACK_NS;
        if (t > (double)now) at_ns = (int64_t)t;
    }
    set_timer(p, at_ns);
    wake_when(p, at_ns != 0 ? UINT64_MAX : target, 0);
    /* A delivery between the record read above and the mark just set. */
    if (atomic_load_explicit(&ring_tail, memory_order_acquire) >=
        atomic_load_explicit(&slots[p->slot].wake_at, memory_order_relaxed)) {
        signal_wake(p);
    }
}

/* After the buffer took what the smooth position allows (up to p->pos): the
 * descriptors stay ready while the PCM is readable, and go quiet when it is
 * not, until the timer or the callback says it will be. */
static void settle_wake(const struct orvane_pcm* p) {
    const snd_pcm_uframes_t unread = held(p);
    if (unread >= p->avail_min) {
        wake_when(p, p->pos, 0);
        return;
    }
    clear_wakes(p);
    wait_until(p, p->pos + (p->avail_min - unread));
}

/* The hardware position. What the smooth position allows since the last
 * call goes into the buffer behind the application's unread frames; what
 * does not fit is an overrun. Called by alsa-lib, under its lock, at any
 * time. */
static snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    if (p->xrun) return -EPIPE;
    follow_reset(p);
    if (!is_active(p)) return (snd_pcm_sframes_t)p->hw;
    follow_forward(p);
    const snd_pcm_channel_area_t* areas = snd_pcm_ioplug_mmap_areas(io);
    if (areas == NULL || io->buffer_size == 0) return (snd_pcm_sframes_t)p->hw;

    const uint64_t tail = smooth_position(p, monotonic_ns()).at;
    tell_wrong_rate(p);
    const uint64_t pending = pending_until(p, tail);
    if (would_overrun(p, pending)) {
        overrun(p);
        return -EPIPE;
    }
    if (pending > 0) {
        write_frames(p, &areas[0], p->pos, p->hw % io->buffer_size, (snd_pcm_uframes_t)pending);
        /* Had the capture thread come round the ring meanwhile, what was
         * copied may be newer samples: an overrun, not a silent mix. */
        atomic_thread_fence(memory_order_acquire);
        const uint64_t now = atomic_load_explicit(&ring_tail, memory_order_relaxed);
        if (now + MAX_DELIVERY - p->pos > RING_FRAMES) {
            overrun(p);
            return -EPIPE;
        }
        p->pos = tail;
        p->hw = (snd_pcm_uframes_t)((p->hw + pending) % p->boundary);
    }
    settle_wake(p);
    return (snd_pcm_sframes_t)p->hw;
}

static int cb_start(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    p->hw = io->hw_ptr;
    take_from_now(p);
    return 0;
}

static int cb_stop(snd_pcm_ioplug_t* io) {
    set_active(io->private_data, 0);
    set_timer(io->private_data, 0);
    return 0;
}

/* Capture drains at once: nothing more will come. alsa-lib's I/O plugin
 * layer then stops the PCM (state SETUP). */
static int cb_drain(snd_pcm_ioplug_t* io) {
    return cb_stop(io);
}

/* A live source: what arrives while paused is not kept. */
static int cb_pause(snd_pcm_ioplug_t* io, int enable) {
    struct orvane_pcm* p = io->private_data;
    if (enable) {
        set_active(p, 0);
        set_timer(p, 0);
    } else {
        take_from_now(p);
    }
    return 0;
}

static int cb_prepare(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    set_active(p, 0);
    p->xrun = 0;
    p->hw = io->hw_ptr; /* 0: alsa-lib reset its positions */
    set_timer(p, 0);
    clear_wakes(p);
    return 0;
}

/* alsa-lib's boundary, as it computes it for this buffer size. */
static snd_pcm_uframes_t boundary_for(snd_pcm_uframes_t buffer_size) {
    snd_pcm_uframes_t b = buffer_size;
    while (b * 2 <= LONG_MAX - buffer_size) b *= 2;
    return b;
}

static int cb_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    struct orvane_pcm* p = io->private_data;
    (void)params;
    p->boundary = boundary_for(io->buffer_size);
    return 0;
}

static int cb_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    struct orvane_pcm* p = io->private_data;
    snd_pcm_uframes_t avail_min = 1, boundary = 0;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    p->avail_min = avail_min > 0 ? avail_min : 1;
    if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary > 0) {
        p->boundary = boundary;
    }
    return 0;
}

/* Readable once avail_min frames are there, and for as long as they are:
 * the wake-up is cleared, then set again while the PCM stays readable, so
 * that a reader that takes one period at a time is woken for the next one
 * already waiting, not only by the next delivery. An overrun is told with
 * POLLERR, in the XRUN state, until the PCM is prepared again. */
static int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                           unsigned short* revents) {
    struct orvane_pcm* p = io->private_data;
    (void)pfd;
    (void)nfds;
    *revents = 0;
    if (p->xrun) {
        if (io->state == SND_PCM_STATE_RUNNING) snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLIN | POLLERR;
        return 0;
    }
    clear_wakes(p);
    if (io->state != SND_PCM_STATE_RUNNING || !is_active(p) || io->buffer_size == 0) return 0;
    follow_reset(p);
    follow_forward(p);
    const struct smooth m = smooth_position(p, monotonic_ns());
    const uint64_t pending = pending_until(p, m.at);
    const snd_pcm_uframes_t unread = held(p);
    if (would_overrun(p, pending)) {
        overrun(p);
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        *revents = POLLIN | POLLERR;
    } else if (unread + pending >= p->avail_min) {
        *revents = POLLIN;
        signal_wake(p);
    } else if (m.caught_up && m.c.end > p->told_end && unread + pending > 0) {
        /* No delivery for longer than the lag: whatever came is there to
         * read, and a reader that asked for less than avail_min (alsa-lib
         * waits for it before a short read) is told so, once a delivery. */
        p->told_end = m.c.end;
        *revents = POLLIN;
    } else {
        wait_until(p, p->pos + (p->avail_min - unread));
    }
    return 0;
}

/* Two descriptors: the callback's wake-up and the timer. */
static int cb_poll_descriptors_count(snd_pcm_ioplug_t* io) {
    (void)io;
    return 2;
}

static int cb_poll_descriptors(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int space) {
    const struct orvane_pcm* p = io->private_data;
    if (space < 2) return -EINVAL;
    pfd[0] = (struct pollfd){.fd = p->io.poll_fd, .events = POLLIN};
    pfd[1] = (struct pollfd){.fd = slots[p->slot].timer - 1, .events = POLLIN};
    return 2;
}

static int cb_close(snd_pcm_ioplug_t* io) {
    struct orvane_pcm* p = io->private_data;
    set_active(p, 0);
    pthread_mutex_lock(&lock);
    slots[p->slot].in_use = 0;
    /* Nobody records: the bus goes quiet and the node is free. */
    if (--owner.open_count == 0 && owner.started && owner.pid == getpid()) {
        orvane_stop_capture();
        owner.started = 0;
    }
    pthread_mutex_unlock(&lock);
    free(p);
    return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = cb_start,
    .stop = cb_stop,
    .pointer = cb_pointer,
    .close = cb_close,
    .hw_params = cb_hw_params,
    .sw_params = cb_sw_params,
    .prepare = cb_prepare,
    .drain = cb_drain,
    .pause = cb_pause,
    .poll_revents = cb_poll_revents,
    .poll_descriptors_count = cb_poll_descriptors_count,
    .poll_descriptors = cb_poll_descriptors,
};

/* What to check, for each result code of orvane_init, with the errno it
 * left. */
static int refuse(int code, int err, const char* device, int cs_gpio) {
    switch (code) {
        case ORVANE_ERR_SPI_OPEN:
            if (err == EBUSY) {
                SNDERR(
                    "orvane: %s is captured by another process: one process at a time may "
                    "capture from it (PipeWire shares it between applications)",
                    device);
                return -EBUSY;
            }
            if (err == EACCES || err == EPERM) {
                SNDERR(
                    "orvane: may not open %s (code %d: %s): ask for read and write access to "
                    "it (often the spi group)",
                    device, code, strerror(err));
                return -EACCES;
            }
            SNDERR(
                "orvane: cannot open %s (code %d: %s): check that it exists (is spidev enabled "
                "for this SPI bus?)",
                device, code, strerror(err));
            return -ENODEV;
        case ORVANE_ERR_SET_MODE:
        case ORVANE_ERR_SET_NBITS:
        case ORVANE_ERR_SET_SPEED:
            SNDERR(
                "orvane: %s refused its bus settings (code %d: %s): check that it is a spidev "
                "node of a controller that does SPI mode 3, 8 bits, 3 MHz",
                device, code, strerror(err));
            return -EINVAL;
        case ORVANE_ERR_CS_PIN_OPEN:
        default:
            SNDERR(
                "orvane: cannot use GPIO line %d as chip select (code %d: %s): check that "
                "/sys/class/gpio/gpio%d/value exists once the line is exported (the line "
                "number is global: see /sys/class/gpio/gpiochip*/base), that it can be an "
                "output, and that you may write it (the gpio group)",
                cs_gpio, code, strerror(err), cs_gpio);
            return -ENODEV;
    }
}

/* Under the lock, bound: capture runs (the first open, or the first since
 * the last PCM closed), its clock starting at the `rate` of the PCM that
 * starts it. */
static int start_capture(unsigned rate) {
    if (owner.started) return 0;
    forget_rate();
    atomic_store(&expected_rate, (double)rate);
    const int rc = orvane_start_capture();
    if (rc == ORVANE_ERR_SPI_OPEN) return refuse(rc, EBUSY, owner.device, owner.cs_gpio);
    if (rc != ORVANE_SUCCESS && rc != ORVANE_ERR_HAS_STARTED) {
        SNDERR("orvane: cannot start capture (code %d)", rc);
        return -EAGAIN;
    }
    owner.started = 1;
    owner.pid = getpid();
    return 0;
}

/* Under the lock: the library captures from `device` and `cs_gpio`, at
 * `rate` as far as the PCM's configuration knows. */
static int bind_capture(const char* device, int cs_gpio, unsigned rate) {
    if (owner.started && owner.pid != getpid()) {
        /* The capture thread is the parent's: a forked child has none. */
        SNDERR(
            "orvane: this process was forked from one that captures, and has no capture "
            "thread of its own: open the PCM in the parent, or in a program it executes");
        return -ECHILD;
    }
    if (owner.bound && owner.cs_gpio == cs_gpio && strcmp(owner.device, device) == 0) {
        return start_capture(rate);
    }
    if (owner.bound && owner.open_count > 0) {
        SNDERR(
            "orvane: this process captures from %s, GPIO line %d, already; another device or "
            "line needs its PCMs closed first",
            owner.device, owner.cs_gpio);
        return -EBUSY;
    }
    if (strlen(device) >= sizeof owner.device) {
        SNDERR("orvane: the device path is too long (%zu bytes; at most %zu)", strlen(device),
               sizeof owner.device - 1);
        return -ENAMETOOLONG;
    }
    /* From here on the library is bound to what this call asks for, or, if
     * it fails, to nothing: the next good open initialises it again. */
    owner.bound = 0;
    /* The library prints nothing when it fails; its dump would go to
     * standard output, where arecord may be writing audio: not called. It
     * leaves the reason in errno. */
    const int code = orvane_init(device, cs_gpio, on_samples);
    if (code != ORVANE_SUCCESS) return refuse(code, errno, device, cs_gpio);
    owner.bound = 1;
    owner.cs_gpio = cs_gpio;
    strcpy(owner.device, device);
    return start_capture(rate);
}

/* A new descriptor, never where a process's standard streams go. */
static int above_std_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return high;
}

/* Under the lock: a free slot with its eventfd and timer, or -1. */
static int take_slot(void) {
    for (unsigned k = 0; k < MAX_PCMS; ++k) {
        if (slots[k].in_use) continue;
        if (atomic_load_explicit(&slots[k].wake, memory_order_relaxed) == 0) {
            const int fd = above_std_streams(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (fd < 0) return -1;
            const int timer =
                above_std_streams(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
            if (timer < 0) {
                close(fd);
                return -1;
            }
            slots[k].timer = timer + 1;
            atomic_store_explicit(&slots[k].wake, fd + 1, memory_order_relaxed);
        }
        slots[k].in_use = 1;
        return (int)k;
    }
    errno = EMFILE;
    return -1;
}

SND_PCM_PLUGIN_DEFINE_FUNC(orvane) {
    (void)root;
    const char* device = "/dev/spidev0.0";
    long cs_gpio = 25, rate = 16000;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
            continue;
        }
        if (strcmp(id, "device") == 0) {
            if (snd_config_get_string(n, &device) < 0) {
                SNDERR("orvane: device must be a string (a spidev node)");
                return -EINVAL;
            }
        } else if (strcmp(id, "cs_gpio") == 0) {
            if (snd_config_get_integer(n, &cs_gpio) < 0 || cs_gpio < 0 || cs_gpio > INT_MAX) {
                SNDERR("orvane: cs_gpio must be a GPIO line number");
                return -EINVAL;
            }
        } else if (strcmp(id, "rate") == 0) {
            if (snd_config_get_integer(n, &rate) < 0 || rate < 4 || rate > 1600000) {
                SNDERR("orvane: rate must be the rate delivered, four times the peripheral's");
                return -EINVAL;
            }
        } else {
            SNDERR("orvane: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE) {
        SNDERR("orvane: capture only");
        return -EINVAL;
    }

    struct orvane_pcm* p = calloc(1, sizeof *p);
    if (p == NULL) return -ENOMEM;
    pthread_mutex_lock(&lock);
    int err = bind_capture(device, (int)cs_gpio, (unsigned)rate);
    int slot = -1;
    if (err == 0) {
        slot = take_slot();
        if (slot < 0) {
            err = -errno;
            SNDERR("orvane: no room for another PCM in this process (%u are open)", MAX_PCMS);
        } else {
            ++owner.open_count;
        }
    }
    pthread_mutex_unlock(&lock);
    if (err < 0) {
        free(p);
        return err;
    }

    p->slot = (unsigned)slot;
    p->io.poll_fd = atomic_load_explicit(&slots[slot].wake, memory_order_relaxed) - 1;
    clear_wake(p);
    p->avail_min = 1;
    p->rate = (unsigned)rate;
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "orvane voice peripheral";
    p->io.callback = &callbacks;
    p->io.private_data = p;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 1;
    /* The pointer wraps at the boundary, not the buffer size: a whole buffer
     * that arrives between two calls is told apart from none. */
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        cb_close(&p->io);
        return err;
    }

    static const unsigned int accesses[] = {
        SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
        SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_MMAP_NONINTERLEAVED};
    const unsigned int formats[] = {SND_PCM_FORMAT_S32_LE};
    /* A period of one 10 ms poll at least: less only wakes the reader for
     * nothing, and alsa-lib's default choice, the smallest, is then a whole
     * number of polls, which plug converts exactly to every rate that is a
     * multiple of 100 Hz. */
    const unsigned int min_period = (unsigned int)(rate + 99) / 100;
    /* The largest buffer is a whole number of those periods, so that the
     * largest buffer with the smallest period is a choice that fits. */
    const unsigned int max_buffer = MAX_BUFFER_FRAMES / min_period * min_period;
    const unsigned int max_period = max_buffer / 2;
    /* Beyond one poll, periods are whole 20 ms: plug turns 20 ms into whole
     * frames at every usual rate (960 at 48 kHz, 882 at 44.1 kHz, 441 at
     * 22.05 kHz, 160 at 8 kHz), so whatever period a client asks for, it
     * gets the nearest such and keeps the rate exact. At a rate of no whole
     * 10 ms, or one so low that the list would be too long, any period. */
    unsigned int period_bytes[1 + PERIOD_CHOICES];
    unsigned int choices = 0;
    const unsigned int step = (unsigned int)rate / 50;
    if (rate % 100 == 0 && max_period / step <= PERIOD_CHOICES) {
        period_bytes[choices++] = min_period * FRAME_BYTES;
        for (unsigned int frames = step; frames <= max_period; frames += step)
            period_bytes[choices++] = frames * FRAME_BYTES;
    }
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 4, accesses)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate,
                                               (unsigned)rate)) < 0 ||
        (err = choices > 0 ? snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                           choices, period_bytes)
                           : snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                                             min_period * FRAME_BYTES,
                                                             max_period * FRAME_BYTES)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES,
                                               MIN_BUFFER_FRAMES * FRAME_BYTES,
                                               max_buffer * FRAME_BYTES)) < 0) {
        snd_pcm_ioplug_delete(&p->io); /* closes it: cb_close */
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(orvane) /* its own semicolon */
