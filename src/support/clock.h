// The clock every module reads, so tests can step time by hand.
#pragma once

#include <chrono>
#include <memory>

namespace support {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The process clock: the real clocks unless a test installed another.
const Clock& clock();
std::chrono::steady_clock::time_point steady_now();
std::chrono::system_clock::time_point system_now();

// True while no test clock is installed: the process clock is the system's.
bool clock_is_real();

// Installs `c` as the process clock (nullptr restores the real one). Tests only.
void set_clock(std::shared_ptr<const Clock> c);

}  // namespace support
