// Exact sample arithmetic on signed 32-bit values: no wrapping, no
// widening beyond what the compiler can keep in vector lanes.
#pragma once

#include <cstdint>

namespace orvane {

// (a + b) / 2 truncated toward zero, exact for every pair of int32 values.
inline std::int32_t midpoint(std::int32_t a, std::int32_t b) {
    const std::int32_t floor_mean = (a & b) + ((a ^ b) >> 1);
    return floor_mean + ((floor_mean < 0) & ((a ^ b) & 1));
}

// a + (a - prev), computed exactly and clamped to the int32 range.
inline std::int32_t extrapolate(std::int32_t a, std::int32_t prev) {
    const std::int64_t next = 2 * static_cast<std::int64_t>(a) - prev;
    if (next > INT32_MAX) return INT32_MAX;
    if (next < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(next);
}

}  // namespace orvane
