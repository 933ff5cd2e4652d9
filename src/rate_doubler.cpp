// SPDX-License-Identifier: MIT
#include "rate_doubler.h"

#include <algorithm>

#include "sample_math.h"

namespace orvane {

namespace {

ORVANE_CLONES void double_rate_frame(const std::int32_t* __restrict in, int n,
                                     std::int32_t* __restrict out) {
    if (n <= 0) return;
    int i = 0;
#ifdef ORVANE_NEON
    for (; i + 4 < n; i += 4) {
        const int32x4_t a = vld1q_s32(in + i);
        const int32x4x2_t pairs = {{a, midpoint4(a, vld1q_s32(in + i + 1))}};
        vst2q_s32(out + 2 * i, pairs);  // sample, midpoint, sample, midpoint...
    }
#endif
    for (; i + 1 < n; ++i) {
        out[2 * i] = in[i];
        out[2 * i + 1] = midpoint(in[i], in[i + 1]);
    }
    // A lone sample continues from 0.
    const std::int32_t prev = n > 1 ? in[n - 2] : 0;
    out[2 * n - 2] = in[n - 1];
    out[2 * n - 1] = extrapolate(in[n - 1], prev);
}

constexpr int kStageInputLimit = 2000;

// Both stages in one pass: what the second stage makes of the first stage's
// output, without that output going through memory. For input sample i the
// first stage gives a = in[i] and m = midpoint(in[i], in[i + 1]); the second
// gives a, midpoint(a, m), m, midpoint(m, in[i + 1]). That holds while the
// first stage's m is a midpoint (not its final slope) and the second
// stage's last midpoint stays inside its input limit; the last outputs
// follow the stages' own rules one sample at a time.
ORVANE_CLONES void double_rate_twice_frame(const std::int32_t* __restrict in, int n,
                                           std::int32_t* __restrict out) {
    if (n <= 0) return;
    const int first = 2 * n;                                                 // first stage's count
    const int second = first < kStageInputLimit ? first : kStageInputLimit;  // its inputs
    const int bulk = std::min(n - 1, second / 2 - 1);
    int i = 0;
#ifdef ORVANE_NEON
    for (; i + 4 <= bulk; i += 4) {
        const int32x4_t a = vld1q_s32(in + i);
        const int32x4_t b = vld1q_s32(in + i + 1);
        const int32x4_t m = midpoint4(a, b);
        const int32x4x4_t quads = {{a, midpoint4(a, m), m, midpoint4(m, b)}};
        vst4q_s32(out + 4 * i, quads);
    }
#endif
    for (; i < bulk; ++i) {
        const std::int32_t m = midpoint(in[i], in[i + 1]);
        out[4 * i] = in[i];
        out[4 * i + 1] = midpoint(in[i], m);
        out[4 * i + 2] = m;
        out[4 * i + 3] = midpoint(m, in[i + 1]);
    }
    // The first stage's sample j, by its rules.
    auto stage1 = [&](int j) -> std::int32_t {
        const int k = j / 2;
        if (j % 2 == 0) return in[k];
        if (k + 1 < n) return midpoint(in[k], in[k + 1]);
        return extrapolate(in[n - 1], n > 1 ? in[n - 2] : 0);
    };
    for (int j = 2 * bulk; j < second; ++j) {
        const std::int32_t x = stage1(j);
        out[2 * j] = x;
        out[2 * j + 1] =
            j + 1 < second ? midpoint(x, stage1(j + 1)) : extrapolate(x, j > 0 ? stage1(j - 1) : 0);
    }
}

}  // namespace

void double_rate(const std::int32_t* in, int n, std::int32_t* out) {
    double_rate_frame(in, n, out);
}

DoublerOutput multiplierX2(const std::int32_t* in, int n) {
    alignas(64) static std::int32_t voicebuf[4000];
    n = std::clamp(n, 0, kStageInputLimit);
    double_rate(in, n, voicebuf);
    return {voicebuf, 2 * n};
}

namespace {
alignas(64) std::int32_t second_stage_buffer[8000];
}

DoublerOutput multiplierX2_2(const std::int32_t* in, int n) {
    n = std::clamp(n, 0, kStageInputLimit);
    double_rate(in, n, second_stage_buffer);
    return {second_stage_buffer, 2 * n};
}

DoublerOutput multiplierX4(const std::int32_t* in, int n) {
    n = std::clamp(n, 0, kStageInputLimit);
    double_rate_twice_frame(in, n, second_stage_buffer);
    return {second_stage_buffer, 2 * std::min(2 * n, kStageInputLimit)};
}

}  // namespace orvane
