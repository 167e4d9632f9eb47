#include "support/ready_flag.h"

#include <utility>

namespace support {

void ReadyFlag::set() { set_if(std::nullopt); }

void ReadyFlag::set(std::uint64_t generation) { set_if(generation); }

void ReadyFlag::set_if(std::optional<std::uint64_t> generation) {
  std::map<std::uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    if (set_ || (generation && *generation != generation_)) return;
    set_ = true;
    wakers.swap(wakers_);
  }
  for (auto& [id, waker] : wakers) waker();
}

std::uint64_t ReadyFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
  return ++generation_;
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
