/* SPDX-License-Identifier: MIT */
/* The stream: what the library delivered since capture started, in a ring
 * that the capture thread writes and every PCM of the process reads, each
 * from its own place. It takes no lock, allocates nothing and never blocks;
 * a reader that the writer has lapped is told so, and nothing is made up. */
#ifndef ORVANE_STREAM_RING_H
#define ORVANE_STREAM_RING_H

#include <stddef.h>
#include <stdint.h>

/* The ring's words are atomics of C11, which C++ spells its own way with
 * the same layout: the tests of the ring are C++. */
#ifdef __cplusplus
#include <atomic>
#define RING_ATOMIC(type) std::atomic<type>
extern "C" {
#else
#include <stdatomic.h>
#define RING_ATOMIC(type) _Atomic type
#endif

#define RING_FRAMES (1u << 18) /* a power of two, over twice the largest buffer */
#define MAX_DELIVERY 4000u     /* samples of one callback, at most */

struct stream_ring {
    RING_ATOMIC(int32_t) frames[RING_FRAMES];
    RING_ATOMIC(uint64_t) tail; /* samples delivered so far */
};

/* On the capture thread: appends a delivery of up to MAX_DELIVERY samples
 * (a longer one is cut) and returns the stream's new end. */
uint64_t ring_append(struct stream_ring* ring, const int32_t* samples, unsigned count);

/* The stream's end as the writer last published it. */
uint64_t ring_end(const struct stream_ring* ring);

/* Copies `count` samples of the stream from position `from` into a buffer
 * of `buffer_size` frames, one sample every `step` bytes from `base`,
 * starting at frame `offset` and wrapping at the buffer's end. Then tells
 * whether the writer may have come round the ring over any of them while
 * they were copied: the copy is then not the stream's, and must not be
 * used. */
int ring_copy(const struct stream_ring* ring, uint64_t from, size_t count, char* base, size_t step,
              size_t offset, size_t buffer_size);

/* Whether a PCM that holds `unread` frames in a buffer of `buffer_size`
 * has no room for `pending` more: an overrun. A buffer that they fill
 * exactly is not; unread frames that no longer fit (a rewind past what the
 * buffer still holds) are. */
int ring_would_overrun(size_t unread, uint64_t pending, size_t buffer_size);

#ifdef __cplusplus
}
#endif

#endif
