// SPDX-License-Identifier: MIT
// Sample-rate doubling: between every two samples their mean, after the
// last one a continuation of the slope of the last two.
#pragma once

#include <cstdint>

namespace orvane {

struct DoublerOutput {
    const std::int32_t* samples;  // the stage's own buffer, valid until its next call
    int count;
};

// Writes 2 * n samples to `out`; n <= 0 writes nothing.
void double_rate(const std::int32_t* in, int n, std::int32_t* out);

// First stage: up to 2000 input samples (more are cut), output in a buffer
// of 4000.
DoublerOutput multiplierX2(const std::int32_t* in, int n);

// Second stage: its input is cut to 2000 samples, so it writes at most 4000
// into a buffer of 8000.
DoublerOutput multiplierX2_2(const std::int32_t* in, int n);

// Both stages in one pass, into the second stage's buffer: exactly
// multiplierX2_2 of multiplierX2 of the input.
DoublerOutput multiplierX4(const std::int32_t* in, int n);

}  // namespace orvane
