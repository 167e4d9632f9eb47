#include "probe/discovery.h"

#include <algorithm>

namespace probe {

int discover(const Loop& loop) {
  const auto deadline = loop.now() + kDeadline;
  for (;;) {
    if (camera_extension::virtual_camera_alive(loop.queries)) return kPresent;
    const auto remaining = deadline - loop.now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) return kAbsent;
    loop.wait(std::min<std::chrono::steady_clock::duration>(kSlice, remaining));
    if (loop.now() >= deadline) return kAbsent;
  }
}

}  // namespace probe
