// Small numeric helpers of the worker's steps (private to the trackpad folder).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace trackpad {

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline bool beyond(double v, double limit) { return std::abs(v) >= limit; }

// Rounds halves away from zero and clamps to 32 bits; NaN gives 0.
inline std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  r = std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(r);
}

}  // namespace trackpad
