#include "trackpad/queue.h"

#include <algorithm>
#include <utility>

namespace trackpad {
namespace {
bool is_motion(EventKind k) { return k == EventKind::Move || k == EventKind::Scroll; }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes the queue's lock, trying for a short while before sleeping on it. Every section
// under the lock is a few dozen instructions, so its holder is about to let go; a waiter
// that sleeps instead costs both threads a system call (the sleep and the wake-up).
constexpr int kLockSpins = 100;
std::unique_lock<std::mutex> take_lock(std::mutex& m) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
    cpu_relax();
  }
  return std::unique_lock<std::mutex>(m);
}
}  // namespace

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

EventQueue::Room EventQueue::make_room_locked(bool motion) {
  if (count_ < capacity_) return Room::Pushed;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!is_motion(slot(i).event.kind())) continue;
    // The items on the shorter side close the gap, keeping their order; the dropped item's
    // slot ends up outside the items, its storage kept for a later one.
    if (i < count_ / 2) {
      for (std::size_t j = i; j > 0; --j) std::swap(slot(j), slot(j - 1));
      head_ = (head_ + 1) % ring_.size();
    } else {
      for (std::size_t j = i; j + 1 < count_; ++j) std::swap(slot(j), slot(j + 1));
    }
    --count_;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Room::Pushed;
  }
  if (motion) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Room::Dropped;
  }
  return Room::Full;
}

StreamTrackpadEvent& EventQueue::append_locked() {
  if (count_ == ring_.size()) {
    // Every slot holds an item: twice the slots (at most the capacity), oldest item first.
    const std::size_t slots = std::min(capacity_, std::max<std::size_t>(16, ring_.size() * 2));
    std::vector<StreamTrackpadEvent> grown;
    grown.reserve(slots);
    for (std::size_t i = 0; i < count_; ++i) grown.push_back(std::move(slot(i)));
    grown.resize(slots);
    ring_ = std::move(grown);
    head_ = 0;
  }
  return slot(count_);
}

void EventQueue::publish(std::unique_lock<std::mutex>& lock) {
  ++count_;
  published_count_.store(count_, std::memory_order_release);
  // A worker that is busy takes this item on its next turn without a wake-up; so does one
  // that another push has already woken.
  const bool wake = worker_parked_;
  worker_parked_ = false;
  lock.unlock();
  if (wake) cv_.notify_one();
}

support::Status EventQueue::push(StreamTrackpadEvent item) { return push(item.event, item.source); }

support::Status EventQueue::push(const TrackpadEvent& event, std::string_view source) {
  auto lock = take_lock(mutex_);
  if (receiver_closed_) return support::fail("the trackpad worker has stopped");
  switch (make_room_locked(is_motion(event.kind()))) {
    case Room::Pushed:
      break;
    case Room::Dropped:
      return support::ok();
    case Room::Full:
      return support::fail("the trackpad queue is full");
  }
  StreamTrackpadEvent& item = append_locked();
  item.event = event;
  item.source.assign(source);
  publish(lock);
  return support::ok();
}

EventQueue::Pop EventQueue::take_locked(StreamTrackpadEvent& out) {
  if (count_ > 0) {
    StreamTrackpadEvent& item = slot(0);
    out.event = std::move(item.event);
    // The slot keeps the caller's previous source storage for a later item.
    out.source.swap(item.source);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    published_count_.store(count_, std::memory_order_release);
    return Pop::Item;
  }
  return senders_closed_ ? Pop::Closed : Pop::Empty;
}

EventQueue::Pop EventQueue::wait_pop(StreamTrackpadEvent& out, std::chrono::nanoseconds timeout) {
  // A limit far beyond any frame keeps the deadline arithmetic from overflowing.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(1));
  auto lock = take_lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count_ == 0 && !senders_closed_) {
    worker_parked_ = true;
    const bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    worker_parked_ = false;
    if (timed_out) break;
  }
  return take_locked(out);
}

EventQueue::Pop EventQueue::try_pop(StreamTrackpadEvent& out) {
  // An empty, open queue is seen without the lock, so the worker's look after its last item
  // does not contend with the producers.
  if (published_count_.load(std::memory_order_acquire) == 0 && !published_closed_.load(std::memory_order_acquire))
    return Pop::Empty;
  auto lock = take_lock(mutex_);
  return take_locked(out);
}

void EventQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_closed_ = true;
    published_closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void EventQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  std::vector<StreamTrackpadEvent>().swap(ring_);
  head_ = 0;
  count_ = 0;
  published_count_.store(0, std::memory_order_release);
}

std::uint64_t EventQueue::dropped_motion() const { return dropped_.load(std::memory_order_relaxed); }

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace trackpad
