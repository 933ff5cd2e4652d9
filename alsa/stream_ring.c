/* SPDX-License-Identifier: MIT */
#include "stream_ring.h"

#include <string.h>

uint64_t ring_append(struct stream_ring* ring, const int32_t* samples, unsigned count) {
    if (count > MAX_DELIVERY) count = MAX_DELIVERY;
    const uint64_t tail = atomic_load_explicit(&ring->tail, memory_order_relaxed);
    /* A reader that sees one of these samples sees the tail published
     * before them (its acquire fence pairs with this one). */
    atomic_thread_fence(memory_order_release);
    for (unsigned i = 0; i < count; ++i) {
        atomic_store_explicit(&ring->frames[(tail + i) & (RING_FRAMES - 1)], samples[i],
                              memory_order_relaxed);
    }
    const uint64_t end = tail + count;
    atomic_store_explicit(&ring->tail, end, memory_order_release);
    return end;
}

uint64_t ring_end(const struct stream_ring* ring) {
    return atomic_load_explicit(&ring->tail, memory_order_acquire);
}

int ring_copy(const struct stream_ring* ring, uint64_t from, size_t count, char* base, size_t step,
              size_t offset, size_t buffer_size) {
    const uint64_t first = from;
    offset %= buffer_size;
    /* In runs that wrap neither the ring nor the buffer: no division per
     * frame. */
    while (count > 0) {
        const uint64_t at = from & (RING_FRAMES - 1);
        size_t run = count;
        if (run > RING_FRAMES - at) run = (size_t)(RING_FRAMES - at);
        if (run > buffer_size - offset) run = buffer_size - offset;
        char* to = base + offset * step;
        for (size_t i = 0; i < run; ++i, to += step) {
            const int32_t v = atomic_load_explicit(&ring->frames[at + i], memory_order_relaxed);
            memcpy(to, &v, sizeof v);
        }
        from += run;
        offset = (offset + run) % buffer_size;
        count -= run;
    }
    /* Had the writer come round the ring meanwhile, what was copied may be
     * newer samples: the writer may be in the middle of a delivery past its
     * published end, so a whole delivery more counts. */
    atomic_thread_fence(memory_order_acquire);
    const uint64_t now = atomic_load_explicit(&ring->tail, memory_order_relaxed);
    return now + MAX_DELIVERY - first > RING_FRAMES;
}

int ring_would_overrun(size_t unread, uint64_t pending, size_t buffer_size) {
    return unread > buffer_size || pending > buffer_size - unread;
}
