// SPDX-License-Identifier: MIT
// The simulator's sound files, streamed through bounded rings so that memory
// stays flat for any length of file or run: an input read ahead on a thread
// of its own (a FIFO works too), and the record of what was sent, written
// behind on another.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spsc_ring.h"

namespace sim {

// Any file libsndfile reads, as mono signed 32-bit samples at full scale:
// integer PCM in the upper bits, float and double scaled by 2^31 (clamped),
// several channels mixed down to one (their mean), converted to the
// peripheral's rate by libsoxr (high quality) when the file has another, so
// that it keeps its pitch and its length.
class InputStream {
  public:
    // Samples read ahead, at most: some 26 s at 40 kHz, so that a peripheral
    // that samples what seconds of idle bus brought (what it drops of it
    // included) finds them read already, also on a loaded machine.
    static constexpr std::size_t kCapacity = 1 << 20;

    // Opens and checks the file and reads its first block; null with a
    // message in `error` on failure.
    static std::unique_ptr<InputStream> open(const std::string& path, bool loop, int rate,
                                             std::string* error);
    ~InputStream();

    int rate() const { return rate_; }  // the file's
    int channels() const { return channels_; }

    // The next sample, on the peripheral's thread. False once the input
    // has ended and every sample was taken; a sample not read in time yet
    // is a 0 and counts as an underrun.
    bool next(std::int32_t* out);
    long underruns() const { return underruns_.load(std::memory_order_relaxed); }

  private:
    InputStream() : ring_(kCapacity) {}
    bool fill();  // reads one block into the ring; false at the end
    void run();
    void push(const double* mono, std::size_t n);

    SNDFILE* file_ = nullptr;
    soxr_t resampler_ = nullptr;  // null: the file is at the peripheral's rate
    int rate_ = 0, channels_ = 1;
    std::size_t block_frames_ = 0;  // read at a time: at most a block once converted
    bool loop_ = false, seekable_ = false, flushed_ = false;
    std::vector<double> block_, mono_, converted_;
    std::vector<std::int32_t> samples_;
    SpscRing<std::int32_t> ring_;
    std::atomic<bool> ended_{false}, quit_{false};
    std::atomic<long> underruns_{0};
    std::thread reader_;
};

// A mono 32-bit WAV of every sample sent, written on a thread of its own.
class SentRecord {
  public:
    static constexpr std::size_t kCapacity = 1 << 18;

    // Creates the file; false with a message in `error`.
    bool open(const std::string& path, int rate, std::string* error);
    // On the peripheral's thread: never blocks; what does not fit is counted.
    void push(const std::int32_t* samples, std::size_t count);
    // Writes what is left and closes; false with a message on any failure.
    bool finish(std::string* error);

  private:
    void run();

    std::string path_;
    SNDFILE* file_ = nullptr;
    SpscRing<std::int32_t> ring_{kCapacity};
    std::atomic<bool> quit_{false};
    std::atomic<bool> failed_{false};
    std::thread writer_;
};

}  // namespace sim
