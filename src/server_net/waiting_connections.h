// The connections of the HTTP listeners that have not sent a whole request yet: just
// accepted, in the TLS handshake, reading a request, or idle between requests. Such a
// connection costs a descriptor and proves nothing, so they are capped per peer address and
// overall, and the oldest one is let go when the process runs out of descriptors. Requests
// being answered and upgraded WebSocket sessions are not in the book.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>


namespace server {

class WaitingConnections : public std::enable_shared_from_this<WaitingConnections> {
 public:
  struct Limits {
    std::size_t per_peer = 32;
    std::size_t overall = 512;
  };
  // Per peer 32; overall half the process's open-file limit as it is now.
  static Limits default_limits();

  static std::shared_ptr<WaitingConnections> create(Limits limits = default_limits());

  // One connection's wait; it ends when the object goes.
  class Wait {
   public:
    Wait(std::shared_ptr<WaitingConnections> book, std::uint64_t id) : book_(std::move(book)), id_(id) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait();

   private:
    std::shared_ptr<WaitingConnections> book_;
    std::uint64_t id_;
  };

  // A connection from `peer_ip` starts waiting. `close` closes it; it may be called from any
  // thread, at most once, while the wait lasts. Null when the peer already has per_peer waiting
  // connections or the book holds `overall`: the caller closes this, the newest, at once.
  std::unique_ptr<Wait> begin(std::string_view peer_ip, std::function<void()> close);

  // Closes the connection that has waited longest and takes it out of the book; false when
  // none waits.
  bool close_oldest();

  std::size_t waiting() const;
  std::size_t waiting_from(std::string_view peer_ip) const;
  const Limits& limits() const { return limits_; }

 private:
  explicit WaitingConnections(Limits limits) : limits_(limits) {}
  void end(std::uint64_t id);

  struct Entry {
    std::string peer;
    std::function<void()> close;
  };
  const Limits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // by id: the oldest first
  std::map<std::string, std::size_t, std::less<>> per_peer_;
};

// Raises the process's soft open-file limit to its hard limit, so that the caps above leave
// room for everything else; one log line when that fails.
void raise_open_file_limit();

}  // namespace server
