// Calls of doubles, in order, as text ("dispatch:<token>:<text>", ...), with bounded waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

class CallLog {
 public:
  void add(std::string s) {
    {
      std::lock_guard l(mutex_);
      calls_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard l(mutex_);
    return calls_;
  }
  bool contains(const std::string& s) const {
    auto c = snapshot();
    return std::find(c.begin(), c.end(), s) != c.end();
  }
  // Waits (up to 10 s) until `pred` holds.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred) const {
    std::unique_lock l(mutex_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return pred(calls_); });
  }
  bool wait_contains(const std::string& s) const {
    return wait_for([&](const auto& c) { return std::find(c.begin(), c.end(), s) != c.end(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace harness
