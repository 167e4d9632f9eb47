// A periodic tick on the process clock (support/clock.h), for polling tasks. The first tick
// comes at once; each later one is due one period after the previous due time, so ticks missed
// while a pass ran come back to back instead of being dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "support/clock.h"

namespace support {

class Interval {
 public:
  explicit Interval(std::chrono::steady_clock::duration period) : period_(period) {}

  // True (and the next tick scheduled) when a tick is due at `now`.
  bool take_due(std::chrono::steady_clock::time_point now) {
    if (!started_) {
      started_ = true;
      due_ = now;
    }
    if (now < due_) return false;
    due_ += period_;
    return true;
  }

  // How long until the next tick at `now` (zero when one is due).
  std::chrono::steady_clock::duration until_due(std::chrono::steady_clock::time_point now) const {
    if (!started_ || now >= due_) return std::chrono::steady_clock::duration::zero();
    return due_ - now;
  }

  // Waits for the next tick. On the system's clock that is one wait, so an idle program
  // wakes once a period; a test clock can be stepped at any moment, so there a long wait is
  // taken in slices and the clock read again after each.
  boost::asio::awaitable<void> tick() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      const auto now = support::steady_now();
      if (take_due(now)) co_return;
      const auto wait = until_due(now);
      timer.expires_after(support::clock_is_real() ? wait : std::min<std::chrono::steady_clock::duration>(wait, kSlice));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  static constexpr std::chrono::milliseconds kSlice{200};
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point due_{};
  bool started_ = false;
};

}  // namespace support
