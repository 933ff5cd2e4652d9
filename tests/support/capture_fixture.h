// SPDX-License-Identifier: MIT
// What the capture thread delivers, recorded for a test to wait on, and
// helpers to script frames on the simulated board.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "board.h"
#include "condition.h"
#include "orvane.h"

namespace capture {

using Samples = std::vector<std::int32_t>;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;  // generous: a loaded 2-core machine, sanitizers, emulation
constexpr int kWarmUp = 9;

struct Delivery {
    Samples samples;
    board::Clock::time_point at;
};

inline board::Signal& signal() {
    static board::Signal s;
    return s;
}

inline std::vector<Delivery>& deliveries() {
    static std::vector<Delivery> d;
    return d;
}

inline void record(const std::int32_t* samples, int count) {
    Delivery d{Samples(samples, samples + count), board::Clock::now()};
    signal().update([&] { deliveries().push_back(std::move(d)); });
}

inline std::vector<Delivery> delivered() {
    std::lock_guard<std::mutex> lock(signal().mutex());
    return deliveries();
}

inline bool wait_deliveries(std::size_t count, std::chrono::milliseconds timeout = kDeadline) {
    return signal().wait_until([&] { return deliveries().size() >= count; }, timeout);
}

// A frame whose samples tell where they came from.
inline Samples numbered_frame(int frame, int length) {
    Samples s(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) s[i] = frame * 10000 + i;
    return s;
}

// Queues numbered frames `first` .. `first + count - 1` and returns them.
inline std::vector<Samples> queue_numbered(board::Board& board, int first, int count, int length) {
    std::vector<Samples> frames;
    for (int k = first; k < first + count; ++k) {
        frames.push_back(numbered_frame(k, length));
        board.queue_frame(frames.back());
    }
    return frames;
}

// orvane_init on the board's node and line, then orvane_start_capture.
inline void start(board::Board& board, orvane_voice_callback callback = record) {
    ASSERT_EQ(orvane_init(board::Board::kDevice, board.cs_gpio(), callback), ORVANE_SUCCESS);
    ASSERT_EQ(orvane_start_capture(), ORVANE_SUCCESS);
}

// Waits until the peripheral has answered every scripted read and the
// capture thread has gone on to poll an empty script at least once more.
inline bool wait_script_done(board::Board& board, std::chrono::milliseconds timeout = kDeadline) {
    return board.wait_script_done(timeout);
}

}  // namespace capture
