// SPDX-License-Identifier: MIT
// A lock-free ring for one producer thread and one consumer thread, of a
// fixed capacity. The producer never blocks: what does not fit is counted
// as overrun and dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

template <class T>
class SpscRing {
  public:
    explicit SpscRing(std::size_t capacity) : slots_(capacity + 1) {}

    // Producer: stores all of `count` items or, when they do not fit, none.
    bool push(const T* items, std::size_t count) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t size = slots_.size();
        const std::size_t used = (tail + size - head) % size;
        if (count > size - 1 - used) {
            overruns_.fetch_add(1, std::memory_order_relaxed);
            dropped_.fetch_add(count, std::memory_order_relaxed);
            return false;
        }
        // At most two block copies: up to the end of the slots, then from
        // their start.
        const std::size_t first = std::min(count, size - tail);
        std::copy(items, items + first, slots_.data() + tail);
        std::copy(items + first, items + count, slots_.data());
        tail_.store((tail + count) % size, std::memory_order_release);
        return true;
    }

    // Consumer: moves up to `max` items to `out`; returns how many.
    std::size_t pop(T* out, std::size_t max) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t size = slots_.size();
        std::size_t n = (tail + size - head) % size;
        if (n > max) n = max;
        const std::size_t first = std::min(n, size - head);
        std::copy(slots_.data() + head, slots_.data() + head + first, out);
        std::copy(slots_.data(), slots_.data() + (n - first), out + first);
        head_.store((head + n) % size, std::memory_order_release);
        return n;
    }

    // Consumer: nothing to pop.
    bool empty() const {
        return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
    }

    // Producer: room left, in items.
    std::size_t free() const {
        const std::size_t size = slots_.size();
        const std::size_t used =
            (tail_.load(std::memory_order_relaxed) + size - head_.load(std::memory_order_acquire)) %
            size;
        return size - 1 - used;
    }

    std::uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    std::vector<T> slots_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::atomic<std::uint64_t> overruns_{0};
    std::atomic<std::uint64_t> dropped_{0};
};
