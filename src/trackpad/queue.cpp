#include "trackpad/queue.h"

#include <algorithm>
#include <bit>
#include <thread>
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

// Takes a lock, trying for a short while before sleeping on it. Every section under the
// lock is short, so its holder is about to let go; a waiter that sleeps instead costs both
// threads a system call (the sleep and the wake-up).
constexpr int kLockSpins = 100;
std::unique_lock<std::mutex> take_lock(std::mutex& m) {
  for (int i = 0; i < kLockSpins; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
    cpu_relax();
  }
  return std::unique_lock<std::mutex>(m);
}

// How long the worker of an empty queue looks for a next item before it sleeps: a few times
// a wake-up's cost, and short beside the 8 ms or more between a phone's touch reports.
constexpr std::chrono::microseconds kSpinBeforeSleep{20};
}  // namespace

// What the worker reads of an item, with the mark that publishes it, fits one cache line.
static_assert(sizeof(decltype(TrackpadEvent::body)) + sizeof(std::uint64_t) + sizeof(std::uint32_t) + sizeof(bool) <= 64);

EventQueue::EventQueue(std::size_t capacity)
    : capacity_(capacity ? capacity : 1), ring_(std::bit_ceil(capacity_)), mask_(ring_.size() - 1) {}

// The worker announces that it is taking an item (taking_) and then looks whether a producer
// holds the queue (exclusive_); a producer announces exclusive_ and then waits for taking_ to
// clear. Both in sequentially consistent order, so at least one of them sees the other:
// either the worker backs off to the lock, or the producer waits for the take to finish.
void EventQueue::acquire_exclusive() {
  exclusive_.store(true, std::memory_order_seq_cst);
  // A take is a few dozen instructions; a worker taken off its core in the middle of one gets
  // the core back sooner when this thread yields now and then.
  for (unsigned i = 1; taking_.load(std::memory_order_seq_cst); ++i) {
    cpu_relax();
    if (i % 256 == 0) std::this_thread::yield();
  }
}

void EventQueue::release_exclusive() { exclusive_.store(false, std::memory_order_release); }

EventQueue::Room EventQueue::make_room_exclusive(bool motion) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t count = tail_ - head;
  if (count < capacity_) return Room::Pushed;
  auto swap_items = [](Slot& a, Slot& b) {
    std::swap(a.body, b.body);
    std::swap(a.seq, b.seq);
    std::swap(a.has_seq, b.has_seq);
    a.source.swap(b.source);
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (!is_motion(static_cast<EventKind>(slot(head + i).body.index()))) continue;
    // The items on the shorter side close the gap, keeping their order; the dropped item's
    // slot ends up outside the items, its storage kept for a later one. The marks stay with
    // the slots, so every item's slot is still marked for its position; only the freed slot
    // is marked anew, for the position before the next one that falls on it.
    if (i < count / 2) {
      for (std::size_t j = i; j > 0; --j) swap_items(slot(head + j), slot(head + j - 1));
      head_.store(head + 1, std::memory_order_relaxed);
      slot(head).ready.store(mark(head + ring_.size() - 1), std::memory_order_relaxed);
    } else {
      for (std::size_t j = i; j + 1 < count; ++j) swap_items(slot(head + j), slot(head + j + 1));
      --tail_;
      slot(tail_).ready.store(mark(tail_ - 1), std::memory_order_relaxed);
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Room::Pushed;
  }
  if (motion) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Room::Dropped;
  }
  return Room::Full;
}

support::Status EventQueue::push(StreamTrackpadEvent item) { return push(item.event, item.source); }

support::Status EventQueue::push(const TrackpadEvent& event, std::string_view source) {
  auto lock = take_lock(mutex_);
  if (receiver_closed_) return support::fail("the trackpad worker has stopped");
  // The worker only ever moves the head on, so the count seen through an older head is an
  // upper bound: when it leaves room, there is room.
  if (tail_ - cached_head_ >= capacity_) {
    cached_head_ = head_.load(std::memory_order_acquire);
    if (tail_ - cached_head_ >= capacity_) {
      acquire_exclusive();
      const Room room = make_room_exclusive(is_motion(event.kind()));
      release_exclusive();
      cached_head_ = head_.load(std::memory_order_acquire);
      if (room == Room::Dropped) return support::ok();
      if (room == Room::Full) return support::fail("the trackpad queue is full");
    }
  }
  // With fewer items than the capacity, the slot at the tail is one the worker has finished
  // with: its head has passed it (seen through cached_head_, read with acquire).
  Slot& item = slot(tail_);
  item.body = event.body;
  item.seq = event.seq.value_or(0);
  item.has_seq = event.seq.has_value();
  // Sources repeat (one device sends many events): an equal text is left as it is, so its
  // line stays shared with the worker that reads it.
  if (item.source != source) item.source.assign(source);
  item.ready.store(mark(tail_), std::memory_order_release);
  ++tail_;
  // A worker that is busy takes this item on its next turn without a wake-up; so does one
  // that another push has already woken.
  const bool wake = worker_parked_;
  worker_parked_ = false;
  lock.unlock();
  if (wake) cv_.notify_one();
  return support::ok();
}

EventQueue::Pop EventQueue::take_one(StreamTrackpadEvent& out) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  Slot& item = slot(head);
  if (item.ready.load(std::memory_order_acquire) != mark(head)) {
    if (!published_closed_.load(std::memory_order_acquire)) return Pop::Empty;
    // Closing comes after the last push: an item seen now was there before the close.
    if (item.ready.load(std::memory_order_acquire) != mark(head)) return Pop::Closed;
  }
  // Read, not moved: the slot's lines are left as the producer wrote them, and its source
  // text is there for the next item from the same device.
  out.event.body = item.body;
  out.event.seq = item.has_seq ? std::optional<std::uint64_t>(item.seq) : std::nullopt;
  if (out.source != item.source) out.source.assign(item.source);
  head_.store(head + 1, std::memory_order_release);
  return Pop::Item;
}

EventQueue::Pop EventQueue::try_pop(StreamTrackpadEvent& out) {
  // An empty, open queue is seen by reading one mark.
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (slot(head).ready.load(std::memory_order_acquire) != mark(head) &&
      !published_closed_.load(std::memory_order_acquire))
    return Pop::Empty;
  taking_.store(true, std::memory_order_seq_cst);
  if (exclusive_.load(std::memory_order_seq_cst)) {
    // A producer is rearranging the ring: take behind the lock, once it is done.
    taking_.store(false, std::memory_order_release);
    auto lock = take_lock(mutex_);
    return take_one(out);
  }
  const Pop got = take_one(out);
  taking_.store(false, std::memory_order_release);
  return got;
}

EventQueue::Pop EventQueue::wait_pop(StreamTrackpadEvent& out, std::chrono::nanoseconds timeout) {
  // A limit far beyond any frame keeps the deadline arithmetic from overflowing.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(1));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  // Events come in bursts: before sleeping, the worker watches the next slot for a short
  // while, so that an item pushed soon after the last one is taken without the producer
  // paying for a wake-up (a system call on its own thread) for every item.
  const auto spin_end = std::min(deadline, start + kSpinBeforeSleep);
  const std::size_t head = head_.load(std::memory_order_relaxed);
  for (unsigned i = 1; slot(head).ready.load(std::memory_order_relaxed) != mark(head) &&
                       !published_closed_.load(std::memory_order_relaxed);
       ++i) {
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_end) break;
  }
  if (const Pop got = try_pop(out); got != Pop::Empty) return got;

  // Under the lock no producer holds the queue exclusively and every push is complete.
  auto lock = take_lock(mutex_);
  while (tail_ == head_.load(std::memory_order_relaxed) && !senders_closed_) {
    worker_parked_ = true;
    const bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    worker_parked_ = false;
    if (timed_out) break;
  }
  return take_one(out);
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
  // The worker calls this itself, so no take is under way; a later push is refused before
  // it looks at the ring.
  head_.store(tail_, std::memory_order_relaxed);
  for (Slot& s : ring_) std::string().swap(s.source);
}

std::uint64_t EventQueue::dropped_motion() const { return dropped_.load(std::memory_order_relaxed); }

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return tail_ - head_.load(std::memory_order_acquire);
}

}  // namespace trackpad
