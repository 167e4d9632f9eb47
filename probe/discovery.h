// OrbaluneCameraDiscovery: is the virtual camera device listed and alive? It asks again every
// 50 ms for at most 1.25 s and answers with its exit status.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "camera_extension/device_query.h"

namespace probe {

inline constexpr int kPresent = 0;
inline constexpr int kAbsent = 2;
inline constexpr auto kDeadline = std::chrono::milliseconds(1250);
inline constexpr auto kSlice = std::chrono::milliseconds(50);

struct Loop {
  camera_extension::DeviceQueries queries;
  // Uptime, and the wait between attempts (the run loop's slice).
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::steady_clock::duration)> wait = [](std::chrono::steady_clock::duration d) {
    std::this_thread::sleep_for(d);
  };
};

// The exit status: kPresent at the first attempt that finds the device alive, kAbsent once the
// deadline has passed without that.
int discover(const Loop& loop);

}  // namespace probe
