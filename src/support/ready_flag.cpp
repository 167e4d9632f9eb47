#include "support/ready_flag.h"

#include <utility>

namespace support {

void ReadyFlag::set() {
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    wakers.swap(wakers_);
  }
  for (auto& [id, waker] : wakers) waker();
}

bool ReadyFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

std::uint64_t ReadyFlag::notify_when_ready(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  if (set_) return 0;
  const std::uint64_t id = ++next_id_;
  wakers_.emplace(id, std::move(waker));
  return id;
}

bool ReadyFlag::cancel_notify(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return wakers_.erase(id) > 0;
}

}  // namespace support
