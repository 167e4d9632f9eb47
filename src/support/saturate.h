// Saturating conversions from floating point to integers. A cast of an out-of-range or NaN
// double to an integer type is undefined behaviour in C++; these clamp instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace support {

// `v` rounded to the nearest whole number (halves away from zero) as an unsigned 64-bit
// number: NaN and negative values give 0, values beyond the range give the largest value.
inline std::uint64_t round_to_u64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0) return 0;
  // 2^64 is exactly representable; every double below it fits.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace support
