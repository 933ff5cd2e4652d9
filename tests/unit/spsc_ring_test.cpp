// SPDX-License-Identifier: MIT
// The recorder's ring between the capture thread and the writer: whole
// pushes or none, order kept across the end of its slots.
#include "spsc_ring.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<int> counting(int from, int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Pushes of every length from 1 to the capacity, each popped in two parts,
// so that pushes and pops start at every place of the slots and wrap past
// their end: what comes out is what went in, in order.
TEST(SpscRing, KeepsTheOrderAcrossTheEndOfItsSlots) {
    constexpr int kCapacity = 7;
    SpscRing<int> ring(kCapacity);
    int next = 0, expected = 0;
    for (int round = 0; round < 3; ++round) {
        for (int n = 1; n <= kCapacity; ++n) {
            const std::vector<int> in = counting(next, n);
            ASSERT_TRUE(ring.push(in.data(), in.size())) << "push of " << n;
            next += n;
            EXPECT_EQ(ring.free(), static_cast<std::size_t>(kCapacity - n));
            std::vector<int> out(kCapacity, -1);
            const std::size_t half = static_cast<std::size_t>(n) / 2;
            std::size_t got = ring.pop(out.data(), half);
            got += ring.pop(out.data() + got, kCapacity);
            ASSERT_EQ(got, static_cast<std::size_t>(n));
            for (std::size_t i = 0; i < got; ++i) EXPECT_EQ(out[i], expected++) << "item " << i;
            EXPECT_TRUE(ring.empty());
        }
    }
    EXPECT_EQ(ring.overruns(), 0u);
}

// A push that does not fit stores nothing and counts what it dropped; the
// items already in the ring are not touched.
TEST(SpscRing, APushThatDoesNotFitStoresNothing) {
    SpscRing<int> ring(5);
    const std::vector<int> first = counting(0, 3), second = counting(3, 3);
    ASSERT_TRUE(ring.push(first.data(), first.size()));
    EXPECT_FALSE(ring.push(second.data(), second.size()));
    EXPECT_EQ(ring.overruns(), 1u);
    EXPECT_EQ(ring.dropped(), 3u);
    ASSERT_TRUE(ring.push(second.data(), 2));  // exactly full
    EXPECT_EQ(ring.free(), 0u);
    EXPECT_FALSE(ring.push(second.data(), 1));
    std::vector<int> out(8, -1);
    ASSERT_EQ(ring.pop(out.data(), out.size()), 5u);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 5), counting(0, 5));
}

}  // namespace
