// SPDX-License-Identifier: MIT
// Spike suppression: every sample is compared with the median of its three
// predecessors and three successors in the stream and replaced by that
// median when its magnitude lies outside the band from half to twice the
// median's. The output is the previous frame, one frame late.
#pragma once

#include <cstdint>

namespace orvane {

constexpr int kMaxFrameSamples = 2000;

// Decision for one sample: `a`, its predecessors b1..b3 (nearest first) and
// its successors b4..b6 (nearest first).
std::int32_t filter(std::int32_t a, std::int32_t b1, std::int32_t b2, std::int32_t b3,
                    std::int32_t b4, std::int32_t b5, std::int32_t b6);

struct FilterResult {
    bool ready;  // false while the history still fills (the first two calls)
    int count;   // samples written to the caller's buffer
};

class SpikeFilter {
  public:
    // Appends `n` samples (0..2000; clamped) to the stream and, from the
    // third call on, writes the previous frame, filtered, to `samples`, which
    // must have room for kMaxFrameSamples. An empty frame counts as a call,
    // writes nothing and leaves the stream as it was.
    FilterResult filterVoice(std::int32_t* samples, int n);
    // Forgets the stream: the next call starts a new history.
    void reset();

  private:
    static constexpr int kReach = 3;
    static constexpr int kStride = kReach + kMaxFrameSamples + kReach;

    // Two halves, used in turn: the frame waiting for output with its three
    // predecessors before it and three successors after it, and the frame
    // just given, laid out the same way.
    alignas(64) std::int32_t vbuf[2][kStride] = {};
    int current_ = 0;
    int pending_ = 0;  // length of the frame waiting for output
    int vbufnum = 0;   // calls seen, counted up to 3
};

// The module's one filter, used by the capture thread.
FilterResult filterVoice(std::int32_t* samples, int n);
void resetFilter();

}  // namespace orvane
