/* SPDX-License-Identifier: MIT */
/* What the library's capture thread leaves for the PCMs of the process: the
 * stream of samples, the clock line over it, the rate it is measured at, and
 * a wake-up for each PCM. The capture thread writes them without a lock and
 * without waiting; every PCM reads them. */
#ifndef ORVANE_CAPTURE_STREAM_H
#define ORVANE_CAPTURE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "clock_line.h"
#include "stream_ring.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PCMS 32u /* open at once in one process */

/* The library's callback: appends the delivery to the stream, moves the
 * clock line on and wakes the PCMs that it brought what they wait for. */
void stream_on_samples(const int32_t* samples, int count);

/* Before capture starts (no capture thread runs): the clock begins anew, at
 * `expected_rate` frames a second until the stream's rate is measured. */
void stream_begin(double expected_rate);

/* The time every part of the plugin goes by: CLOCK_MONOTONIC, in ns. */
int64_t stream_now_ns(void);

/* The stream and its clock line, as the capture thread last published
 * them. */
const struct stream_ring* stream_ring(void);
struct clock_line stream_clock(void);

/* The stream's rate measured coarsely (over CLOCK_TELL_FAR_NS) and settled
 * (over CLOCK_TELL_NS) from its first delivery at the peripheral's pace;
 * 0 Hz while not known. */
struct clock_measure stream_rate_coarse(void);
struct clock_measure stream_rate_settled(void);

/* PCMs that take frames of the stream now: while none does, the clock line
 * is not held to what they took. */
void stream_live_pcms(int change);

/* A PCM's wake-up: an eventfd that the callback signals and a timerfd of
 * CLOCK_MONOTONIC, made once for a slot and kept open for the life of the
 * process, so that the capture thread never writes to a descriptor that was
 * closed and reused. Under the caller's lock: a free slot, or -1 (errno
 * set). */
int stream_take_slot(void);
void stream_free_slot(unsigned slot);
int stream_wake_fd(unsigned slot);
int stream_timer_fd(unsigned slot);
/* While `active`, the callback signals the slot once the stream's end
 * reaches `at` (UINT64_MAX: never, but when the line starts again). */
void stream_set_active(unsigned slot, int active);
int stream_is_active(unsigned slot);
void stream_wake_at(unsigned slot, uint64_t at);
uint64_t stream_wake_mark(unsigned slot);

#ifdef __cplusplus
}
#endif

#endif
