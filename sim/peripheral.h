// SPDX-License-Identifier: MIT
// A real-time model of the voice peripheral: it samples a source at a fixed
// rate, buffers what it sampled between polls and answers each length read
// with a frame of what it holds. The frame is shifted out during the same
// chip-select low phase, in one read or in several; when the line goes high
// before all of it was read, the rest is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "board.h"

namespace sim {

struct PeripheralConfig {
    int rate_hz = 4000;
    // The samples to play, one per call, false once they have ended; none:
    // a tone.
    std::function<bool(std::int32_t*)> input;
    double tone_hz = 440.0;
    double amplitude = 0.25;  // of full scale, for the tone; over 1: clipped
    int frame_samples = 0;    // 0: everything buffered, at most 1000; N: exactly N
    double spikes_per_second = 0.0;
    std::uint32_t seed = 1;
    long bad_length_every = 0;  // N: every Nth poll announces a frame too long to take
    bool stuck = false;         // every sample sent is `stuck_word` (MISO stuck, say)
    std::int32_t stuck_word = 0;
    long stall_after = 0;          // N: the Nth poll never returns, until release_stall()
    std::size_t capacity = 16000;  // samples buffered between polls, at most
    // Told of every frame sent, spikes included, in order; on the board's
    // worker thread: it must not block.
    std::function<void(const std::int32_t*, std::size_t)> on_sent;
};

struct PeripheralStats {
    long transfers = 0;
    long length_reads = 0;
    long frames_sent = 0;
    long samples_sent = 0;
    long samples_dropped = 0;  // sampled while the buffer was full
    long spikes_injected = 0;
    long cs_faults = 0;        // reads while chip select was not low
    long bad_lengths = 0;      // announcements of 8004 bytes
    long protocol_faults = 0;  // reads that did not follow the length word, frames cut short
    bool input_ended = false;
};

class Peripheral {
  public:
    static constexpr int kMaxFrame = 1000;
    static constexpr std::int32_t kBadLength = 8004;  // bytes: above the host's 8000

    explicit Peripheral(PeripheralConfig config);

    // Answers one read of the host; called on the board's worker thread.
    board::Reply answer(const board::Request& request);

    PeripheralStats stats() const;

    // Lets a stalled poll return (zeros) and no later one stall.
    void release_stall();

    // When sampling began: sample k (from 0) is taken at this time plus
    // (k + 1) / rate.
    std::chrono::steady_clock::time_point sampling_start() const { return start_; }

  private:
    void sample_until(std::chrono::steady_clock::time_point now);
    bool next_sample(std::int32_t* out);

    PeripheralConfig config_;
    mutable std::mutex mu_;
    std::mutex stall_mu_;
    std::condition_variable stall_cv_;
    bool stall_released_ = false;
    std::chrono::steady_clock::time_point start_;
    long long sampled_ = 0;  // samples due since the start, taken or dropped
    long long since_spike_ = 1 << 20;
    std::mt19937 rng_;
    std::vector<std::int32_t> buffer_;  // ring of `capacity` samples
    std::size_t head_ = 0, count_ = 0;
    std::vector<std::uint8_t> frame_;  // announced, not yet read in full
    std::size_t frame_read_ = 0;       // bytes of it read so far
    std::size_t frame_cs_writes_ = 0;  // the low phase it was announced in
    bool frame_pending_ = false;
    std::vector<std::int32_t> frame_samples_;
    PeripheralStats stats_;
};

}  // namespace sim
