// SPDX-License-Identifier: MIT
#include "peripheral.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
// Plays the device side of a poll protocol: a read is answered as a length word, as a piece of the
// frame last announced, or as a fault. Sampling has no thread of its own. A length read runs
// sample_until, which works out from the clock how many samples are due and pulls them through
// next_sample into a ring; answer then moves samples from the ring into a frame that the following
// reads drain. mu_ guards ring, frame and counters, while stall_mu_ guards the stall flag, so
// stats() still works while a read hangs.
constexpr double kPi = 3.14159265358979323846;
constexpr std::int32_t kSpikeMagnitude = 2000000000;  // about 93 % of full scale
constexpr int kSpikeSpacing = 8;  // spikes stay isolated: at least this many samples apart
}  // namespace

Peripheral::Peripheral(PeripheralConfig config)
    : config_(std::move(config)),
      start_(std::chrono::steady_clock::now()),
      rng_(config_.seed),
      buffer_(std::max<std::size_t>(config_.capacity, 1)) {}

bool Peripheral::next_sample(std::int32_t* out) {
    if (config_.input) {
        // The flag is tested first, so the source is not called again once it has returned false.
        if (stats_.input_ended || !config_.input(out)) {
            stats_.input_ended = true;
            return false;
        }
    } else {
        const double t = static_cast<double>(sampled_) / config_.rate_hz;
        // An amplitude over 1 drives the converter past full scale: clipped.
        const double v =
            config_.amplitude * 2147483647.0 * std::sin(2.0 * kPi * config_.tone_hz * t);
        *out = static_cast<std::int32_t>(std::lround(std::clamp(v, -2147483648.0, 2147483647.0)));
    }
    ++since_spike_;
    // After a spike the counter restarts at 0 and must pass 8, so the next one comes 9 samples
    // later at the earliest. At 2 spikes per second and 4000 Hz the chance per sample is 0.0005.
    if (config_.spikes_per_second > 0 && since_spike_ > kSpikeSpacing) {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (u(rng_) < config_.spikes_per_second / config_.rate_hz) {
            *out = u(rng_) < 0.5 ? kSpikeMagnitude : -kSpikeMagnitude;
            since_spike_ = 0;
            ++stats_.spikes_injected;
        }
    }
    return true;
}

void Peripheral::sample_until(std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const auto due = static_cast<long long>(elapsed * config_.rate_hz);
    while (sampled_ < due) {
        std::int32_t s;
        if (!next_sample(&s)) {
            // Counts the missing samples as done, so that later polls do not try to catch up on
            // them.
            sampled_ = due;
            break;
        }
        ++sampled_;
        // A full ring loses the newest sample, not the oldest; the source has still moved on by
        // one.
        if (count_ == buffer_.size()) {
            ++stats_.samples_dropped;
            continue;
        }
        buffer_[(head_ + count_) % buffer_.size()] = s;
        ++count_;
    }
}

void Peripheral::release_stall() {
    std::lock_guard<std::mutex> lock(stall_mu_);
    stall_released_ = true;
    stall_cv_.notify_all();
}

board::Reply Peripheral::answer(const board::Request& request) {
    bool stall = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The counter is raised further down, hence the + 1: with stall_after 3, the read that
        // finds 2 transfers hangs.
        stall = config_.stall_after > 0 && stats_.transfers + 1 == config_.stall_after;
    }
    if (stall) {
        // A bus that hangs: the read is answered only once released.
        std::unique_lock<std::mutex> lock(stall_mu_);
        stall_cv_.wait(lock, [this] { return stall_released_; });
        std::lock_guard<std::mutex> counted(mu_);
        ++stats_.transfers;
        return board::Reply::raw(std::vector<std::uint8_t>(request.requested, 0));
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.transfers;
    if (request.cs_level != 0) {
        // Not selected, the peripheral leaves MISO alone and the bus reads
        // its pull-up: all ones, a length no host takes. Nothing is sent.
        ++stats_.cs_faults;
        return board::Reply::raw(std::vector<std::uint8_t>(request.requested, 0xFF));
    }

    // An unchanged write count means the same low phase. If 4096 of 8000 bytes were read, (8000 -
    // 4096) / 4 = 976 samples are lost, and this request is then treated as a new poll.
    if (frame_pending_ && request.cs_writes != frame_cs_writes_) {
        // The line went high before the host had read the whole frame.
        frame_pending_ = false;
        ++stats_.protocol_faults;
        stats_.samples_dropped += static_cast<long>((frame_.size() - frame_read_) / 4);
    }
    if (frame_pending_) {
        const std::size_t left = frame_.size() - frame_read_;
        const std::size_t n = std::min(request.requested, left);
        board::Reply piece = board::Reply::raw(std::vector<std::uint8_t>(
            frame_.begin() + static_cast<std::ptrdiff_t>(frame_read_),
            frame_.begin() + static_cast<std::ptrdiff_t>(frame_read_ + n)));
        piece.bytes.resize(request.requested, 0);  // clocked out past the frame: zeros
        frame_read_ += n;
        if (frame_read_ == frame_.size()) {
            frame_pending_ = false;
            ++stats_.frames_sent;
            stats_.samples_sent += static_cast<long>(frame_samples_.size());
            // Runs with mu_ held, so the callback must not call stats(), which would deadlock.
            if (config_.on_sent) config_.on_sent(frame_samples_.data(), frame_samples_.size());
        }
        return piece;
    }
    if (request.requested != 4) {
        ++stats_.protocol_faults;
        return board::Reply::raw(std::vector<std::uint8_t>(request.requested, 0));
    }

    ++stats_.length_reads;
    sample_until(std::chrono::steady_clock::now());
    if (config_.bad_length_every > 0 && stats_.length_reads % config_.bad_length_every == 0) {
        // The host refuses it without reading on; the samples stay buffered.
        ++stats_.bad_lengths;
        return board::Reply::length(kBadLength);
    }
    std::size_t n = std::min<std::size_t>(count_, kMaxFrame);
    // A fixed size replaces the 1000-sample cap: with 500 set, 499 buffered samples announce 0 and
    // 1200 announce 500.
    if (config_.frame_samples > 0) {
        n = count_ >= static_cast<std::size_t>(config_.frame_samples)
                ? static_cast<std::size_t>(config_.frame_samples)
                : 0;
    }
    frame_samples_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        frame_samples_[i] =
            config_.stuck ? config_.stuck_word : buffer_[(head_ + i) % buffer_.size()];
    }
    head_ = (head_ + n) % buffer_.size();
    count_ -= n;
    frame_ = board::Reply::samples(frame_samples_).bytes;
    frame_read_ = 0;
    frame_cs_writes_ = request.cs_writes;
    // An empty frame leaves nothing pending, so the next read counts as a fresh poll.
    frame_pending_ = n > 0;
    return board::Reply::length(static_cast<std::int32_t>(n * 4));
}

PeripheralStats Peripheral::stats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

}  // namespace sim
