// Waiting in tests for what another thread or task does.
#pragma once

#include <chrono>
#include <thread>

namespace camera_tests {

// Polls `condition` until it holds, for up to 10 seconds; its last answer.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace camera_tests
