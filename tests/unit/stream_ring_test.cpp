// SPDX-License-Identifier: MIT
// The stream ring: a copy that wraps the ring and the buffer keeps every
// sample in order; a reader the writer lapped while it copied is told so;
// a buffer filled exactly holds, one frame more is an overrun.
#include "stream_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// The ring is large (a megabyte): one per test, on the heap.
std::unique_ptr<stream_ring> new_ring() {
    auto ring = std::make_unique<stream_ring>();
    for (auto& f : ring->frames) f.store(0);
    ring->tail.store(0);
    return ring;
}

// Appends deliveries of `size` numbered samples until the stream holds
// `total`.
void fill(stream_ring* ring, std::uint64_t total, unsigned size = MAX_DELIVERY) {
    std::vector<std::int32_t> d(size);
    while (ring_end(ring) < total) {
        const std::uint64_t at = ring_end(ring);
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(size, total - at));
        for (unsigned i = 0; i < n; ++i) d[i] = static_cast<std::int32_t>(at + i);
        ring_append(ring, d.data(), n);
    }
}

TEST(StreamRing, ACopyAcrossTheEndsOfRingAndBufferKeepsTheOrder) {
    auto ring = new_ring();
    fill(ring.get(), RING_FRAMES + 1500);
    // 3000 samples from 1500 before the ring's end, into a buffer of 2000
    // frames from its frame 1200: both wrap.
    std::vector<std::int32_t> buffer(2000, -1);
    const std::uint64_t from = RING_FRAMES - 1500;
    ASSERT_EQ(ring_copy(ring.get(), from, 1900, reinterpret_cast<char*>(buffer.data()), 4, 1200,
                        buffer.size()),
              0);
    for (std::size_t k = 0; k < 1900; ++k) {
        ASSERT_EQ(buffer[(1200 + k) % 2000], static_cast<std::int32_t>(from + k)) << k;
    }
    EXPECT_EQ(buffer[1100], -1);  // what the copy did not reach
}

TEST(StreamRing, ACopyIntoInterleavedChannelsKeepsItsStep) {
    auto ring = new_ring();
    fill(ring.get(), 100, 37);
    std::vector<std::int32_t> stereo(2 * 64, -1);
    ASSERT_EQ(ring_copy(ring.get(), 10, 50, reinterpret_cast<char*>(stereo.data()), 8, 0, 64), 0);
    for (int k = 0; k < 50; ++k) {
        EXPECT_EQ(stereo[2 * k], 10 + k);
        EXPECT_EQ(stereo[2 * k + 1], -1);
    }
}

// Samples a writer may overwrite while they are copied are not the stream's:
// from the oldest a whole delivery may still reach, the copy is refused.
TEST(StreamRing, AReaderTheWriterMayHaveLappedIsTold) {
    auto ring = new_ring();
    fill(ring.get(), 3 * RING_FRAMES);
    std::vector<std::int32_t> buffer(16);
    const std::uint64_t end = ring_end(ring.get());
    const std::uint64_t oldest = end + MAX_DELIVERY - RING_FRAMES;
    char* to = reinterpret_cast<char*>(buffer.data());
    EXPECT_EQ(ring_copy(ring.get(), oldest, 16, to, 4, 0, 16), 0);
    EXPECT_EQ(ring_copy(ring.get(), oldest - 1, 16, to, 4, 0, 16), 1);
    EXPECT_EQ(ring_copy(ring.get(), end - RING_FRAMES, 16, to, 4, 0, 16), 1);
}

struct Fit {
    const char* name;
    std::size_t unread;
    std::uint64_t pending;
    std::size_t buffer;
    int overrun;
};

class BufferFit : public testing::TestWithParam<Fit> {};

TEST_P(BufferFit, AnOverrunIsMoreThanTheBufferHolds) {
    const Fit& f = GetParam();
    EXPECT_EQ(ring_would_overrun(f.unread, f.pending, f.buffer), f.overrun);
}

INSTANTIATE_TEST_SUITE_P(Table, BufferFit,
                         testing::Values(Fit{"Empty", 0, 0, 4000, 0},
                                         Fit{"FilledExactly", 1000, 3000, 4000, 0},
                                         Fit{"OneFrameMore", 1000, 3001, 4000, 1},
                                         Fit{"AWholeBufferAtOnce", 0, 4000, 4000, 0},
                                         Fit{"MoreThanABuffer", 0, 4001, 4000, 1},
                                         Fit{"RewoundPastWhatItHolds", 4001, 0, 4000, 1},
                                         Fit{"FullAndNothingComes", 4000, 0, 4000, 0}),
                         [](const testing::TestParamInfo<Fit>& info) {
                             return std::string(info.param.name);
                         });

TEST(StreamRing, ADeliveryLongerThanTheMostIsCut) {
    auto ring = new_ring();
    std::vector<std::int32_t> d(MAX_DELIVERY + 10, 7);
    EXPECT_EQ(ring_append(ring.get(), d.data(), static_cast<unsigned>(d.size())), MAX_DELIVERY);
}

}  // namespace
