// SPDX-License-Identifier: MIT
// A small, obviously correct model of the signal chain, in exact 64-bit
// arithmetic: the spike filter over one continuous stream and the two rate
// doublers. Tests and the fuzzer compare the library against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace model {

using Samples = std::vector<std::int32_t>;

inline std::int32_t decide(std::int64_t a, std::vector<std::int64_t> neighbours) {
    std::sort(neighbours.begin(), neighbours.end());
    const std::int64_t m = (neighbours[2] + neighbours[3]) / 2;  // truncates toward zero
    const auto mag = [](std::int64_t v) { return v < 0 ? -v : v; };
    if (mag(a) > mag(2 * m) || mag(a) < mag(m / 2)) return static_cast<std::int32_t>(m);
    return static_cast<std::int32_t>(a);
}

// The filter: every call appends its frame to the stream and hands back the
// frame appended before, each sample judged by its three predecessors and
// three successors in the stream (0 where the stream holds none).
class Filter {
  public:
    struct Output {
        bool ready;
        Samples samples;
    };

    Output push(const Samples& frame) {
        ++calls_;
        const bool ready = calls_ > 2;
        if (frame.empty()) return {ready, {}};
        const std::size_t start = stream_.size();
        stream_.insert(stream_.end(), frame.begin(), frame.end());
        Output out{ready, {}};
        if (ready) {
            for (std::size_t i = pending_start_; i < pending_start_ + pending_len_; ++i) {
                out.samples.push_back(decide(
                    at(i), {at(i - 1), at(i - 2), at(i - 3), at(i + 1), at(i + 2), at(i + 3)}));
            }
        }
        pending_start_ = start;
        pending_len_ = frame.size();
        return out;
    }

  private:
    std::int64_t at(std::size_t i) const {
        // Indices below 0 wrap to huge values and land outside as well.
        return i < stream_.size() ? stream_[i] : 0;
    }

    long calls_ = 0;
    std::vector<std::int32_t> stream_;
    std::size_t pending_start_ = 0;
    std::size_t pending_len_ = 0;
};

inline Samples double_rate(const Samples& in, std::size_t limit = 2000) {
    const std::size_t n = std::min(in.size(), limit);
    Samples out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(in[i]);
        std::int64_t next;
        if (i + 1 < n) {
            next = (static_cast<std::int64_t>(in[i]) + in[i + 1]) / 2;
        } else {
            const std::int64_t prev = n > 1 ? in[i - 1] : 0;
            next = std::clamp<std::int64_t>(2 * static_cast<std::int64_t>(in[i]) - prev, INT32_MIN,
                                            INT32_MAX);
        }
        out.push_back(static_cast<std::int32_t>(next));
    }
    return out;
}

// Filter, then both doublers: what one frame makes the library deliver.
class Chain {
  public:
    struct Delivery {
        bool delivered;
        Samples samples;
    };
    Delivery push(const Samples& frame) {
        const Filter::Output filtered = filter_.push(frame);
        if (!filtered.ready) return {false, {}};
        return {true, double_rate(double_rate(filtered.samples))};
    }

  private:
    Filter filter_;
};

}  // namespace model
