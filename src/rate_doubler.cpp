// SPDX-License-Identifier: MIT
#include "rate_doubler.h"

#include <algorithm>

#include "sample_math.h"

namespace orvane {

namespace {

ORVANE_CLONES void double_rate_frame(const std::int32_t* __restrict in, int n,
                                     std::int32_t* __restrict out) {
    if (n <= 0) return;
    for (int i = 0; i + 1 < n; ++i) {
        out[2 * i] = in[i];
        out[2 * i + 1] = midpoint(in[i], in[i + 1]);
    }
    // A lone sample continues from 0.
    const std::int32_t prev = n > 1 ? in[n - 2] : 0;
    out[2 * n - 2] = in[n - 1];
    out[2 * n - 1] = extrapolate(in[n - 1], prev);
}

}  // namespace

void double_rate(const std::int32_t* in, int n, std::int32_t* out) {
    double_rate_frame(in, n, out);
}

namespace {
constexpr int kStageInputLimit = 2000;
}

DoublerOutput multiplierX2(const std::int32_t* in, int n) {
    alignas(64) static std::int32_t voicebuf[4000];
    n = std::clamp(n, 0, kStageInputLimit);
    double_rate(in, n, voicebuf);
    return {voicebuf, 2 * n};
}

DoublerOutput multiplierX2_2(const std::int32_t* in, int n) {
    alignas(64) static std::int32_t voicebuf[8000];
    n = std::clamp(n, 0, kStageInputLimit);
    double_rate(in, n, voicebuf);
    return {voicebuf, 2 * n};
}

}  // namespace orvane
