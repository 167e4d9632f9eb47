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
#include <deque>
#include <mutex>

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
  Pop take_locked(StreamTrackpadEvent& out);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<StreamTrackpadEvent> items_;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  // Written under the lock, read without it: the worker looks at it on every turn.
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace trackpad
