// SPDX-License-Identifier: MIT
// A host that loads the library with dlopen, starts capture and unloads it
// again: the library stays mapped, since its thread runs until the process
// ends, and the callback keeps being called.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "board.h"
#include "condition.h"
#include "orvane.h"

namespace {

using namespace std::chrono_literals;

std::atomic<long> calls{0};
board::Signal called;

void on_samples(const std::int32_t*, int) {
    called.update([] { calls.fetch_add(1); });
}

bool wait_calls(long count) {
    return called.wait_until([&] { return calls.load() >= count; }, 20s);
}

TEST(Unload, DlcloseDuringCaptureLeavesTheLibraryRunning) {
    board::Board& board = board::process_board();
    for (int k = 0; k < 400; ++k) board.queue_frame({k, k + 1, k + 2, k + 3});

    void* library = dlopen(ORVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&orvane_init)>(dlsym(library, "orvane_init"));
    auto start =
        reinterpret_cast<decltype(&orvane_start_capture)>(dlsym(library, "orvane_start_capture"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(init(board::Board::kDevice, board.cs_gpio(), on_samples), ORVANE_SUCCESS);
    ASSERT_EQ(start(), ORVANE_SUCCESS);
    ASSERT_TRUE(wait_calls(1));

    ASSERT_EQ(dlclose(library), 0) << dlerror();
    // A second of polls after the unload (10 ms each at least).
    const long at_close = calls.load();
    EXPECT_TRUE(wait_calls(at_close + 80)) << calls.load() - at_close << " calls after dlclose";
}

}  // namespace
