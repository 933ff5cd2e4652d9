// SPDX-License-Identifier: MIT
// The signal stages' sources under another namespace, with no SIMD paths;
// built with the vectorisers off.
#define ORVANE_NO_SIMD 1
#define orvane orvane_scalar
#include "../src/rate_doubler.cpp"
#include "../src/spike_filter.cpp"
#undef orvane

#include "scalar_baseline.h"

namespace scalar_baseline {

struct Chain::State {
    orvane_scalar::SpikeFilter filter;
};

Chain::Chain() : state_(new State) {}
Chain::~Chain() = default;

int Chain::run(std::int32_t* samples, int n, const std::int32_t** out) {
    const orvane_scalar::FilterResult r = state_->filter.filterVoice(samples, n);
    const orvane_scalar::DoublerOutput x4 = orvane_scalar::multiplierX4(samples, r.count);
    *out = x4.samples;
    return x4.count;
}

}  // namespace scalar_baseline
