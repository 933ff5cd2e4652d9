// SPDX-License-Identifier: MIT
// The simulator's peripheral model on its own: what it counts as a fault is
// what the simulator's report and the end-to-end checks rely on.
#include "peripheral.h"

#include <gtest/gtest.h>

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

// A read counts as a chip-select fault unless the line is low.
TEST_P(ChipSelect, AReadOutsideALowPhaseIsAFault) {
    sim::Peripheral peripheral{sim::PeripheralConfig{}};
    const board::Reply reply = peripheral.answer(board::Request{4, GetParam().cs_level, 1});
    EXPECT_EQ(reply.error, 0);
    const sim::PeripheralStats stats = peripheral.stats();
    EXPECT_EQ(stats.transfers, 1);
    EXPECT_EQ(stats.cs_faults, GetParam().faults);
}

INSTANTIATE_TEST_SUITE_P(Table, ChipSelect,
                         testing::Values(Level{"Low", 0, 0}, Level{"High", 1, 1},
                                         Level{"NeverDriven", -1, 1}),
                         [](const testing::TestParamInfo<Level>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
