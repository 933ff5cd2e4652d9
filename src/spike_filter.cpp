// SPDX-License-Identifier: MIT
#include "spike_filter.h"

#include <algorithm>
#include <cstring>

#include "sample_math.h"

namespace orvane {

namespace {

inline void exchange(std::int32_t& lo, std::int32_t& hi) {
    const std::int32_t a = lo;
    const std::int32_t b = hi;
    lo = a < b ? a : b;
    hi = a < b ? b : a;
}

// Branch-free: a sorting network over the six neighbours (only its two
// middle outputs survive dead-code elimination), exact magnitudes in 32
// bits. Written so that a loop of calls vectorises.
inline std::int32_t decide(std::int32_t a, std::int32_t x0, std::int32_t x1, std::int32_t x2,
                           std::int32_t x3, std::int32_t x4, std::int32_t x5) {
    exchange(x0, x5);
    exchange(x1, x3);
    exchange(x2, x4);
    exchange(x1, x2);
    exchange(x3, x4);
    exchange(x0, x3);
    exchange(x2, x5);
    exchange(x0, x1);
    exchange(x2, x3);
    exchange(x4, x5);
    exchange(x1, x2);
    exchange(x3, x4);
    const std::int32_t m = midpoint_wide(x2, x3);

    // Magnitudes with the most negative value counted as INT32_MAX: exact
    // for both comparisons, since 2|m| is even and |m / 2| is at most 2^30.
    const std::int32_t mag_a = std::abs(std::max(a, -INT32_MAX));
    const std::int32_t mag_m = std::abs(std::max(m, -INT32_MAX));
    const std::int32_t half_m = std::abs(m / 2);
    const std::int32_t unless_above = mag_a - mag_m > mag_m ? m : a;  // |a| > |2m|
    return mag_a < half_m ? m : unless_above;                         // |a| < |m / 2|
}

}  // namespace

std::int32_t filter(std::int32_t a, std::int32_t b1, std::int32_t b2, std::int32_t b3,
                    std::int32_t b4, std::int32_t b5, std::int32_t b6) {
    return decide(a, b1, b2, b3, b4, b5, b6);
}

namespace {

#ifdef ORVANE_NEON
struct Sorted3 {
    int32x4_t lo, mid, hi;
};

// Four neighbouring triples p[k], p[k + 1], p[k + 2], sorted lane by lane.
inline Sorted3 sort3(const std::int32_t* p) {
    const int32x4_t a = vld1q_s32(p), b = vld1q_s32(p + 1), c = vld1q_s32(p + 2);
    const int32x4_t lo = vminq_s32(a, b), hi = vmaxq_s32(a, b);
    const int32x4_t top = vmaxq_s32(hi, c), rest = vminq_s32(hi, c);
    return {vminq_s32(lo, rest), vmaxq_s32(lo, rest), top};
}

// decide() on four samples at once, with the same exact arithmetic. The
// six neighbours are two sorted triples, the three before and the three
// after; the third and fourth smallest of the six are
//   max(min(b.hi, a.lo), min(b.mid, a.mid), min(b.lo, a.hi)) and
//   min(max(b.lo, a.hi), max(b.mid, a.mid), max(b.hi, a.lo)).
// The triples after samples i..i+3 are those before samples i+4..i+7: each
// is sorted once.
inline int32x4_t decide4(int32x4_t a, const Sorted3& before, const Sorted3& after) {
    const int32x4_t third =
        vmaxq_s32(vmaxq_s32(vminq_s32(before.hi, after.lo), vminq_s32(before.mid, after.mid)),
                  vminq_s32(before.lo, after.hi));
    const int32x4_t fourth =
        vminq_s32(vminq_s32(vmaxq_s32(before.lo, after.hi), vmaxq_s32(before.mid, after.mid)),
                  vmaxq_s32(before.hi, after.lo));
    const int32x4_t m = midpoint4(third, fourth);
    // Saturating magnitudes: the most negative value counts as INT32_MAX.
    const int32x4_t mag_a = vqabsq_s32(a);
    const int32x4_t mag_m = vqabsq_s32(m);
    // |m / 2| with m / 2 toward zero is |m| halved, |m| taken unsigned (the
    // most negative value's is 2^31).
    const int32x4_t half_m =
        vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(vabsq_s32(m)), 1));
    const int32x4_t unless_above = vbslq_s32(vcgtq_s32(vsubq_s32(mag_a, mag_m), mag_m), m, a);
    return vbslq_s32(vcltq_s32(mag_a, half_m), m, unless_above);
}
#endif

// `window` points at the first sample of the frame, with three valid
// samples before it and three after its last.
ORVANE_CLONES void filter_frame(const std::int32_t* __restrict window, int n,
                                std::int32_t* __restrict out) {
    int i = 0;
#ifdef ORVANE_NEON
    if (n >= 4) {
        Sorted3 before = sort3(window - 3);
        for (; i + 4 <= n; i += 4) {
            const Sorted3 after = sort3(window + i + 1);
            vst1q_s32(out + i, decide4(vld1q_s32(window + i), before, after));
            before = after;
        }
    }
#endif
    for (; i < n; ++i) {
        const std::int32_t* p = window + i;
        out[i] = decide(p[0], p[-1], p[-2], p[-3], p[1], p[2], p[3]);
    }
}

}  // namespace

FilterResult SpikeFilter::filterVoice(std::int32_t* samples, int n) {
    n = std::clamp(n, 0, kMaxFrameSamples);
    if (vbufnum <= 2) ++vbufnum;
    const bool ready = vbufnum > 2;
    if (n == 0) return {ready, 0};

    std::int32_t* pending = vbuf[current_];
    std::int32_t* next = vbuf[current_ ^ 1];

    // The new frame's predecessors: the last three samples of the stream.
    std::memcpy(next, pending + pending_, kReach * sizeof(std::int32_t));
    std::memcpy(next + kReach, samples, static_cast<std::size_t>(n) * sizeof(std::int32_t));
    std::memset(next + kReach + n, 0, kReach * sizeof(std::int32_t));

    // The waiting frame's successors: the head of the new one.
    for (int j = 0; j < kReach; ++j) pending[kReach + pending_ + j] = j < n ? samples[j] : 0;

    int count = 0;
    if (ready) {
        filter_frame(pending + kReach, pending_, samples);
        count = pending_;
    }
    current_ ^= 1;
    pending_ = n;
    return {ready, count};
}

void SpikeFilter::reset() {
    std::memset(vbuf, 0, sizeof vbuf);
    current_ = 0;
    pending_ = 0;
    vbufnum = 0;
}

namespace {
SpikeFilter module_filter;
}

FilterResult filterVoice(std::int32_t* samples, int n) {
    return module_filter.filterVoice(samples, n);
}

void resetFilter() {
    module_filter.reset();
}

}  // namespace orvane
