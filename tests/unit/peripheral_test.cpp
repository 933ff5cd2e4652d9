// SPDX-License-Identifier: MIT
// The simulator's peripheral model on its own: what it counts as a fault is
// what the simulator's report and the end-to-end checks rely on.
#include "peripheral.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Level {
    const char* name;
    int cs_level;  // the line's level at the read; -1: never driven
    long faults;   // chip-select faults counted for the read
};

void PrintTo(const Level& l, std::ostream* os) {
    *os << l.name;
}

class ChipSelect : public testing::TestWithParam<Level> {};

// A read counts as a chip-select fault unless the line is low; then the
// peripheral does not drive MISO (all ones) and its samples stay buffered.
TEST_P(ChipSelect, AReadOutsideALowPhaseIsAFault) {
    sim::PeripheralConfig config;
    config.rate_hz = 100000;
    sim::Peripheral peripheral{config};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const board::Reply reply = peripheral.answer(board::Request{4, GetParam().cs_level, 1});
    EXPECT_EQ(reply.error, 0);
    ASSERT_EQ(reply.bytes.size(), 4u);
    const sim::PeripheralStats stats = peripheral.stats();
    EXPECT_EQ(stats.transfers, 1);
    EXPECT_EQ(stats.cs_faults, GetParam().faults);
    if (GetParam().faults > 0) {
        EXPECT_EQ(reply.bytes, std::vector<std::uint8_t>(4, 0xFF));
        EXPECT_EQ(stats.length_reads, 0);
    } else {
        EXPECT_NE(reply.bytes, std::vector<std::uint8_t>(4, 0xFF));
        EXPECT_EQ(stats.length_reads, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChipSelect,
                         testing::Values(Level{"Low", 0, 0}, Level{"High", 1, 1},
                                         Level{"NeverDriven", -1, 1}),
                         [](const testing::TestParamInfo<Level>& info) {
                             return std::string(info.param.name);
                         });

// Left unread, the peripheral holds what its buffer takes and drops, and
// counts, what it samples beyond that: the frame it then announces is the
// buffer's, the oldest samples first.
TEST(Peripheral, AFullBufferDropsWhatItSamplesAndCountsIt) {
    sim::PeripheralConfig config;
    config.rate_hz = 100000;
    config.capacity = 100;
    sim::Peripheral peripheral{config};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // 500 samples due at least
    const board::Reply length = peripheral.answer(board::Request{4, 0, 1});
    ASSERT_EQ(length.bytes.size(), 4u);
    const std::uint32_t bytes = length.bytes[0] | length.bytes[1] << 8 | length.bytes[2] << 16 |
                                static_cast<std::uint32_t>(length.bytes[3]) << 24;
    EXPECT_EQ(bytes, 400u);
    EXPECT_GE(peripheral.stats().samples_dropped, 400);
}

// The host's side of a poll as the peripheral sees it: the reads of one
// chip-select low phase (`phase`, the count of levels written so far), each
// of `size` bytes.
struct Read {
    std::size_t size;
    std::size_t phase;
};

struct Protocol {
    const char* name;
    std::vector<Read> reads;
    long faults;
};

void PrintTo(const Protocol& p, std::ostream* os) {
    *os << p.name;
}

class Polls : public testing::TestWithParam<Protocol> {};

// A poll is a 4-byte length read, then the announced frame within the same
// low phase, in one read or several. Anything else is a protocol fault: a
// first read of other than 4 bytes, or chip select going high before the
// frame was read whole (its samples are then lost).
TEST_P(Polls, AnythingButLengthThenFrameIsAProtocolFault) {
    sim::PeripheralConfig config;
    config.rate_hz = 100000;
    config.frame_samples = 100;  // 400 bytes a frame, once the buffer holds them
    sim::Peripheral peripheral{config};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const Read& r : GetParam().reads) {
        peripheral.answer(board::Request{r.size, 0, r.phase});
    }
    EXPECT_EQ(peripheral.stats().protocol_faults, GetParam().faults);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Polls,
    testing::Values(Protocol{"LengthThenFrame", {{4, 1}, {400, 1}}, 0},
                    Protocol{"FrameInPieces", {{4, 1}, {100, 1}, {300, 1}}, 0},
                    Protocol{"TwoPolls", {{4, 1}, {400, 1}, {4, 3}, {400, 3}}, 0},
                    Protocol{"LengthOfEightBytes", {{8, 1}}, 1},
                    Protocol{"LengthOfTwoBytes", {{2, 1}}, 1},
                    Protocol{"HighWithinTheFrame", {{4, 1}, {100, 1}, {4, 3}}, 1},
                    Protocol{"HighBeforeTheFrame", {{4, 1}, {4, 3}}, 1}),
    [](const testing::TestParamInfo<Protocol>& info) { return std::string(info.param.name); });

}  // namespace
