/* SPDX-License-Identifier: MIT */
#include "capture_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

_Static_assert(CLOCK_MAX_BEHIND + MAX_DELIVERY <= RING_FRAMES,
               "the ring holds what a PCM at the line takes next");
_Static_assert(CLOCK_FULL_DELIVERY == MAX_DELIVERY, "the clock knows a full delivery");

/* Zero at load (.bss). */
static struct stream_ring ring;

/* The clock line, written by the capture thread as a whole; a reader
 * retries while the count is odd or changed under it (the writer never
 * waits). Every access is sequentially consistent: a reader that finds the
 * same even count before and after its loads has read one record whole. */
static _Atomic uint32_t clock_seq;
static _Atomic uint64_t clock_end;
static _Atomic double clock_at;
static _Atomic int64_t clock_ns;
static _Atomic double clock_rate;
static _Atomic int clock_backlog;

/* The capture thread's own. */
static struct clock_run run;
static struct clock_line line;
static _Atomic double expected_rate;
static _Atomic int live_pcms;
static _Atomic double rate_coarse, rate_coarse_within, rate_settled, rate_settled_within;

struct slot {
    _Atomic int wake;         /* eventfd + 1; 0 until made */
    int timer;                /* its timer: timerfd + 1, made with the eventfd */
    _Atomic int active;       /* the callback signals it */
    _Atomic uint64_t wake_at; /* ... once the stream's end reaches this */
    int in_use;               /* held by an open PCM (under the caller's lock) */
};
static struct slot slots[MAX_PCMS];

int64_t stream_now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void publish_clock(const struct clock_line* c) {
    const uint32_t seq = atomic_load(&clock_seq);
    atomic_store(&clock_seq, seq + 1);
    atomic_store(&clock_end, c->end);
    atomic_store(&clock_at, c->at);
    atomic_store(&clock_ns, c->ns);
    atomic_store(&clock_rate, c->rate);
    atomic_store(&clock_backlog, c->backlog);
    atomic_store(&clock_seq, seq + 2);
}

struct clock_line stream_clock(void) {
    struct clock_line c;
    for (;;) {
        const uint32_t seq = atomic_load(&clock_seq);
        c.end = atomic_load(&clock_end);
        c.at = atomic_load(&clock_at);
        c.ns = atomic_load(&clock_ns);
        c.rate = atomic_load(&clock_rate);
        c.backlog = atomic_load(&clock_backlog);
        if (!(seq & 1) && atomic_load(&clock_seq) == seq) return c;
    }
}

const struct stream_ring* stream_ring(void) {
    return &ring;
}

void stream_begin(double rate) {
    memset(&run, 0, sizeof run);
    line.rate = 0;
    line.backlog = 0;
    publish_clock(&line);
    atomic_store(&expected_rate, rate);
    atomic_store(&rate_coarse, 0.0);
    atomic_store(&rate_settled, 0.0);
}

/* Each measure is written once, its margin first: a reader that sees the
 * rate sees its margin. */
struct clock_measure stream_rate_coarse(void) {
    const struct clock_measure m = {atomic_load(&rate_coarse), atomic_load(&rate_coarse_within)};
    return m;
}

struct clock_measure stream_rate_settled(void) {
    const struct clock_measure m = {atomic_load(&rate_settled), atomic_load(&rate_settled_within)};
    return m;
}

void stream_live_pcms(int change) {
    atomic_fetch_add(&live_pcms, change);
}

/* Once each: the stream's rate over the first stretches at the
 * peripheral's pace. */
static void measure_rate(uint64_t end, int64_t now) {
    if (atomic_load_explicit(&rate_coarse, memory_order_relaxed) == 0) {
        const struct clock_measure m = clock_measured_rate(&run, end, now, CLOCK_TELL_FAR_NS);
        atomic_store(&rate_coarse_within, m.within);
        if (m.hz > 0) atomic_store(&rate_coarse, m.hz);
    }
    if (atomic_load_explicit(&rate_settled, memory_order_relaxed) == 0) {
        const struct clock_measure m = clock_measured_rate(&run, end, now, CLOCK_TELL_NS);
        atomic_store(&rate_settled_within, m.within);
        if (m.hz > 0) atomic_store(&rate_settled, m.hz);
    }
}

void stream_on_samples(const int32_t* samples, int count) {
    if (count <= 0) return;
    const uint64_t end = ring_append(&ring, samples, (unsigned)count);
    const int64_t now = stream_now_ns();
    const int jumped = clock_follow(&run, &line, end, (unsigned)count, now,
                                    atomic_load_explicit(&expected_rate, memory_order_relaxed),
                                    atomic_load_explicit(&live_pcms, memory_order_relaxed) > 0) &
                       CLOCK_STARTED_AGAIN;
    publish_clock(&line);
    measure_rate(end, now);
    const uint64_t one = 1;
    for (unsigned k = 0; k < MAX_PCMS; ++k) {
        if (!atomic_load_explicit(&slots[k].active, memory_order_acquire)) continue;
        /* Not before the PCM has what it waits for, unless the line
         * started again and the PCM's timer is wrong. */
        if (!jumped && end < atomic_load_explicit(&slots[k].wake_at, memory_order_relaxed)) {
            continue;
        }
        const int fd = atomic_load_explicit(&slots[k].wake, memory_order_relaxed) - 1;
        /* Non-blocking; a counter that cannot grow already wakes the reader. */
        if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        }
    }
}

/* A new descriptor, never where a process's standard streams go. */
static int above_std_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return high;
}

int stream_take_slot(void) {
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

void stream_free_slot(unsigned slot) {
    stream_set_active(slot, 0);
    /* Its timer is disarmed, so that the next PCM in the slot finds it
     * quiet. */
    struct itimerspec off;
    memset(&off, 0, sizeof off);
    timerfd_settime(stream_timer_fd(slot), 0, &off, NULL);
    slots[slot].in_use = 0;
}

int stream_wake_fd(unsigned slot) {
    return atomic_load_explicit(&slots[slot].wake, memory_order_relaxed) - 1;
}

int stream_timer_fd(unsigned slot) {
    return slots[slot].timer - 1;
}

void stream_set_active(unsigned slot, int active) {
    atomic_store_explicit(&slots[slot].active, active, memory_order_release);
}

int stream_is_active(unsigned slot) {
    return atomic_load_explicit(&slots[slot].active, memory_order_relaxed);
}

void stream_wake_at(unsigned slot, uint64_t at) {
    atomic_store_explicit(&slots[slot].wake_at, at, memory_order_relaxed);
}

uint64_t stream_wake_mark(unsigned slot) {
    return atomic_load_explicit(&slots[slot].wake_at, memory_order_relaxed);
}
