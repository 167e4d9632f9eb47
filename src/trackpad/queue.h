// The trackpad worker's queue: many producers (sessions, routes, datagram lanes), one
// consumer (the worker thread). It holds at most `capacity` items; when full, the oldest
// motion item (a move or scroll sample) makes room and is counted as dropped; clicks,
// buttons, contacts, gestures and resets are never dropped.
//
// Putting an item never waits for the worker, and the worker takes items without the
// producers' lock: each slot carries the position of the item it holds, on the same cache
// line as the item, so a hand-off moves that one line from producer to worker and back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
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
  // The worker's side: only one thread at a time may take items.
  // Waits up to `timeout` (real time) for an item. Closed once every sender is gone and the
  // queue is drained.
  Pop wait_pop(StreamTrackpadEvent& out, std::chrono::nanoseconds timeout);
  Pop try_pop(StreamTrackpadEvent& out);

  // The last sending end is gone: the worker drains what is left and ends.
  void close_senders();
  // The worker has ended: later pushes fail. Called by the worker.
  void close_receiver();

  std::uint64_t dropped_motion() const;
  std::size_t size() const;

 private:
  // One item. The event and the mark that publishes it share the first cache line; the
  // source text sits on the next one, which a stream from one device leaves alone.
  struct alignas(64) Slot {
    decltype(TrackpadEvent::body) body;
    std::uint64_t seq = 0;
    // The item's position plus one (modulo 2^32) once it is there to take; anything else
    // while the slot waits for its next item.
    std::atomic<std::uint32_t> ready{0};
    bool has_seq = false;
    std::string source;
  };
  static std::uint32_t mark(std::size_t position) { return static_cast<std::uint32_t>(position + 1); }
  Slot& slot(std::size_t position) { return ring_[position & mask_]; }

  // Makes room for one item when the queue is full. Pushed: the item is to be stored;
  // Dropped: the item itself is the dropped motion; Full: nothing may make room.
  enum class Room { Pushed, Dropped, Full };
  // With the queue held exclusively.
  Room make_room_exclusive(bool motion);
  // Waits, holding the producers' lock, until the worker is not taking an item and keeps it
  // from starting one until release_exclusive: the only times a producer moves items the
  // worker may read.
  void acquire_exclusive();
  void release_exclusive();
  // Takes the oldest item; the caller either holds the lock or is the worker inside its
  // taking section.
  Pop take_one(StreamTrackpadEvent& out);

  const std::size_t capacity_;

  // The producers' side: one lock among the producers (and the worker's rare slow paths)
  // and what the producers read on every push. The worker takes the lock only to sleep, to
  // finish, or while a full queue is being rearranged.
  alignas(64) mutable std::mutex mutex_;
  std::size_t tail_ = 0;         // the position of the next item; under the lock
  std::size_t cached_head_ = 0;  // a head_ seen earlier: the queue holds at most tail_ - cached_head_
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  // The worker sleeps in wait_pop; the first push after that wakes it, later ones need not.
  bool worker_parked_ = false;
  // A power of two at least the capacity, allocated once; the slots past the items keep
  // their earlier source text, which later items reuse.
  std::vector<Slot> ring_;
  std::size_t mask_ = 0;
  alignas(64) std::condition_variable cv_;
  // Read by the worker on every take; written rarely.
  alignas(64) std::atomic<bool> exclusive_{false};  // a producer holding the lock rearranges the ring
  std::atomic<bool> published_closed_{false};        // senders_closed_, for reading without the lock
  // Written by the worker (or by a producer holding the queue exclusively).
  alignas(64) std::atomic<std::size_t> head_{0};
  // The worker is taking an item without the lock.
  std::atomic<bool> taking_{false};
  // Written by the producers, read without the lock: the worker looks at it on every turn.
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace trackpad
