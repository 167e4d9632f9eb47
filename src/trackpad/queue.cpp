#include "trackpad/queue.h"

#include <algorithm>

namespace trackpad {
namespace {
bool is_motion(const StreamTrackpadEvent& item) {
  auto k = item.event.kind();
  return k == EventKind::Move || k == EventKind::Scroll;
}
}  // namespace

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

support::Status EventQueue::push(StreamTrackpadEvent item) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return support::fail("the trackpad worker has stopped");
    if (items_.size() >= capacity_) {
      auto oldest_motion = std::find_if(items_.begin(), items_.end(), is_motion);
      if (oldest_motion != items_.end()) {
        items_.erase(oldest_motion);
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else if (is_motion(item)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return support::ok();
      } else {
        return support::fail("the trackpad queue is full");
      }
    }
    was_empty = items_.empty();
    items_.push_back(std::move(item));
  }
  // The worker only sleeps on an empty queue; otherwise it takes this item without a wake-up.
  if (was_empty) cv_.notify_one();
  return support::ok();
}

EventQueue::Pop EventQueue::take_locked(StreamTrackpadEvent& out) {
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    return Pop::Item;
  }
  return senders_closed_ ? Pop::Closed : Pop::Empty;
}

EventQueue::Pop EventQueue::wait_pop(StreamTrackpadEvent& out, std::chrono::nanoseconds timeout) {
  // A limit far beyond any frame keeps the deadline arithmetic from overflowing.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(1));
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || senders_closed_; });
  return take_locked(out);
}

EventQueue::Pop EventQueue::try_pop(StreamTrackpadEvent& out) {
  std::lock_guard lock(mutex_);
  return take_locked(out);
}

void EventQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
  }
  cv_.notify_all();
}

void EventQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  items_.clear();
}

std::uint64_t EventQueue::dropped_motion() const { return dropped_.load(std::memory_order_relaxed); }

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace trackpad
