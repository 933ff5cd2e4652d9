// SPDX-License-Identifier: MIT
// Exact sample arithmetic on signed 32-bit values: widen, then narrow or
// clamp; nothing wraps.
#pragma once

#include <cstdint>

#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(ORVANE_NO_SIMD)
#include <arm_neon.h>
#define ORVANE_NEON 1
#endif

namespace orvane {

// (a + b) / 2 truncated toward zero, exact for every pair of int32 values:
// the floor of the mean without overflow, plus one where the exact sum is
// negative and odd.
inline std::int32_t midpoint(std::int32_t a, std::int32_t b) {
    const std::int32_t floor_mean = (a & b) + ((a ^ b) >> 1);
    return floor_mean + ((floor_mean >> 31) & (a ^ b) & 1);
}

// The same, written as a widening sum: GCC vectorises it where the bit form
// follows min/max operations.
inline std::int32_t midpoint_wide(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(a) + b) / 2);
}

// Hot loops get a clone per x86-64 level that the tests can run (natively,
// or under qemu-x86_64 as a processor of that level, which emulates up to
// AVX2), chosen at load time: x86-64-v2 brings SSE4.1's 32-bit min and max,
// which the filter needs, and the baseline has none. aarch64, the board, has
// its NEON loops written out.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(ORVANE_NO_SIMD)
#define ORVANE_CLONES __attribute__((target_clones("avx2", "arch=x86-64-v2", "default")))
#else
#define ORVANE_CLONES
#endif

#ifdef ORVANE_NEON
// midpoint() on four lanes: the halving adds give the floor and the ceiling
// of the mean without overflow; toward zero is the ceiling where the sum is
// negative (exactly where its floor is) and the floor elsewhere.
inline int32x4_t midpoint4(int32x4_t a, int32x4_t b) {
    const int32x4_t floor_mean = vhaddq_s32(a, b);
    return vbslq_s32(vcltzq_s32(floor_mean), vrhaddq_s32(a, b), floor_mean);
}
#endif

// a + (a - prev), computed exactly and clamped to the int32 range.
inline std::int32_t extrapolate(std::int32_t a, std::int32_t prev) {
    const std::int64_t next = 2 * static_cast<std::int64_t>(a) - prev;
    if (next > INT32_MAX) return INT32_MAX;
    if (next < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(next);
}

}  // namespace orvane
