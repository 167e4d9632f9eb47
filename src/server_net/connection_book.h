// The book of the HTTP listeners' connections, from the accept until the connection ends or is
// upgraded to a WebSocket session. Each connection costs a descriptor, so the book keeps them
// within bounds:
// - A connection that has not sent a whole request yet (just accepted, in the TLS handshake,
//   reading a request head or body, idle between requests) is waiting. Waiting connections
//   prove nothing: at most `per_peer` from one address (past that the newcomer is closed at
//   once) and `waiting` in all (past that the peer that holds the most loses its oldest one,
//   so that a newcomer from elsewhere, such as a phone whose request takes milliseconds, always
//   gets in).
// - Every connection counts towards `connections`; past it, and whenever the process runs out
//   of descriptors, the connection that has made no progress (no byte read or written) for the
//   longest time is closed, whatever it is doing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

class ConnectionBook : public std::enable_shared_from_this<ConnectionBook> {
 public:
  struct Limits {
    std::size_t per_peer = 32;
    std::size_t waiting = 512;
    std::size_t connections = 768;
  };
  // Per peer 32; waiting half and connections three quarters of the process's open-file limit
  // as it is now (the rest stays for files, lanes and WebSocket sessions).
  static Limits default_limits();

  static std::shared_ptr<ConnectionBook> create(Limits limits = default_limits());

  struct Slot;
  // One connection's place in the book; the connection leaves the book when it goes.
  class Entry {
   public:
    Entry(std::shared_ptr<ConnectionBook> book, std::shared_ptr<Slot> slot)
        : book_(std::move(book)), slot_(std::move(slot)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    // Starts waiting for the next request. False when the peer already has `per_peer` waiting
    // connections, or the connection was closed to make room: the caller closes it. At the
    // waiting cap the oldest waiting connection of the peer that holds the most is closed
    // first (this one, when it is that).
    bool wait();
    // The request is in: no longer waiting.
    void stop_waiting();
    // Bytes went in or out. Cheap; call it from the connection's I/O.
    void progress();
    // Leaves the book for good (the connection became a WebSocket session).
    void leave();

   private:
    std::shared_ptr<ConnectionBook> book_;
    std::shared_ptr<Slot> slot_;
  };

  // A connection from `peer_ip` enters the book and starts waiting for its first request.
  // `close` closes it; it may be called from any thread, at most once, while the entry lasts.
  // Null when the peer's waiting share is full: the caller closes this, the newest, at once.
  // At the connection cap the connection with the oldest progress is closed first.
  std::unique_ptr<Entry> enter(std::string_view peer_ip, std::function<void()> close);

  // Closes the connection whose last progress is the oldest and takes it out of the book;
  // false when the book is empty. For a process out of descriptors.
  bool close_stalest();

  std::size_t connections() const;
  std::size_t waiting() const;
  std::size_t waiting_from(std::string_view peer_ip) const;
  const Limits& limits() const { return limits_; }

  // What a slot holds; only the book and its entries touch it.
  struct Slot {
    std::uint64_t id = 0;
    std::string peer;
    std::function<void()> close;
    std::atomic<std::uint64_t> last_progress{0};
    // Under the book's mutex:
    bool in_book = true;
    std::uint64_t waiting_since = 0;  // 0: not waiting; else the wait's number (ascending)
  };

 private:
  explicit ConnectionBook(Limits limits) : limits_(limits) {}

  // Under mutex_. Each unlinks one slot and hands back its close, to be called without the lock.
  std::function<void()> evict(Slot& slot);
  std::function<void()> evict_stalest();
  std::function<void()> evict_waiting_of_busiest_peer();
  void start_waiting(Slot& slot);
  void unwait(Slot& slot);
  friend class Entry;

  const Limits limits_;
  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> progress_clock_{0};  // orders progress; a count, not a time
  std::uint64_t next_id_ = 0;
  std::uint64_t next_wait_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;  // by id
  std::size_t waiting_ = 0;
  // Per peer: its waiting connections by the number of their wait, the oldest first.
  std::map<std::string, std::map<std::uint64_t, Slot*>, std::less<>> waiting_by_peer_;
};

// Raises the process's soft open-file limit to its hard limit, so that the caps above leave
// room for everything else; one log line when that fails.
void raise_open_file_limit();

}  // namespace server
