// The pointer model as the tests state it, written out on its own so that expected values do
// not come from the code under test.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace trackpad_test {

inline constexpr double kSixtieth = 0.016666666666666666;

// The default acceleration gain of a move of (dx, dy) over t seconds.
inline double default_gain(double dx, double dy, double t) {
  double s = std::hypot(dx, dy) * kSixtieth / t / 18;
  return std::clamp(0.92 + 1.65 * std::pow(s, 1.35), 0.92, 2.75);
}

// The shares a pending total is emitted in: each frame takes pending / frames left.
inline std::vector<double> spread(double total, int frames) {
  std::vector<double> out;
  double pending = total;
  for (int left = frames; left > 0; --left) {
    double share = pending / left;
    pending -= share;
    out.push_back(share);
  }
  return out;
}

}  // namespace trackpad_test
