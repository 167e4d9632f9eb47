// The trackpad worker's queue: many producers (sessions, routes, datagram lanes), one
// consumer (the worker thread). Putting an item never waits. It holds at most `capacity`
// items; when full, the oldest motion item (a move or scroll sample) makes room and is
// counted as dropped; clicks, buttons, contacts, gestures and resets are never dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "trackpad/event.h"

namespace trackpad {

class EventQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  explicit EventQueue(std::size_t capacity = kDefaultCapacity);

  // Fails once the worker has ended, or when the queue is full of items that may not be
  // dropped; the error says which.
  support::Status push(StreamTrackpadEvent item);
  // The same as push(StreamTrackpadEvent{event, std::string(source)}); the source text goes
  // into storage the queue keeps from earlier items, so a steady stream allocates nothing.
  support::Status push(const TrackpadEvent& event, std::string_view source);

  enum class Pop { Item, Empty, Closed };
  // Waits up to `timeout` (real time) for an item. Closed once every sender is gone and the
  // queue is drained.
  Pop wait_pop(StreamTrackpadEvent& out, std::chrono::nanoseconds timeout);
  Pop try_pop(StreamTrackpadEvent& out);

  // The last sending end is gone: the worker drains what is left and ends.
  void close_senders();
  // The worker has ended: later pushes fail.
  void close_receiver();

  std::uint64_t dropped_motion() const;
  std::size_t size() const;

 private:
  // Makes room for one item when the queue is full. Pushed: the item is to be stored;
  // Dropped: the item itself is the dropped motion; Full: nothing may make room.
  enum class Room { Pushed, Dropped, Full };
  Room make_room_locked(bool motion);
  // The slot at position `i` from the oldest item.
  StreamTrackpadEvent& slot(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  // The slot behind the newest item, growing the ring when every slot holds an item.
  StreamTrackpadEvent& append_locked();
  // Counts the appended item and wakes the worker when it is parked; call with `lock` held.
  void publish(std::unique_lock<std::mutex>& lock);
  Pop take_locked(StreamTrackpadEvent& out);

  const std::size_t capacity_;
  // The lock, the sleeping place and the counts the worker reads without the lock each have
  // a cache line of their own: what one thread writes to one of them does not take the line
  // of another away from the thread working with it.
  alignas(64) mutable std::mutex mutex_;
  alignas(64) std::condition_variable cv_;
  // The items in a ring, oldest at head_. Slots past the items keep the storage of their
  // earlier items (the source text), which later items reuse.
  std::vector<StreamTrackpadEvent> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  // The worker sleeps in wait_pop; the first push after that wakes it, later ones need not.
  bool worker_parked_ = false;
  // count_ and senders_closed_, written under the lock and read without it, so that the
  // worker can see an empty queue without taking the lock.
  alignas(64) std::atomic<std::size_t> published_count_{0};
  std::atomic<bool> published_closed_{false};
  // Written under the lock, read without it: the worker looks at it on every turn.
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace trackpad
