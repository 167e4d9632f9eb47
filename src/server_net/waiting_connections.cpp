#include "server_net/waiting_connections.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace server {

WaitingConnections::Limits WaitingConnections::default_limits() {
  Limits limits;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limits.overall = std::max<std::size_t>(limits.per_peer, static_cast<std::size_t>(rl.rlim_cur / 2));
  return limits;
}

std::shared_ptr<WaitingConnections> WaitingConnections::create(Limits limits) {
  return std::shared_ptr<WaitingConnections>(new WaitingConnections(limits));
}

WaitingConnections::Wait::~Wait() {
  if (book_) book_->end(id_);
}

std::unique_ptr<WaitingConnections::Wait> WaitingConnections::begin(std::string_view peer_ip,
                                                                    std::function<void()> close) {
  std::lock_guard lock(mutex_);
  auto peer = per_peer_.find(peer_ip);
  const std::size_t from_peer = peer == per_peer_.end() ? 0 : peer->second;
  if (from_peer >= limits_.per_peer || entries_.size() >= limits_.overall) return nullptr;
  if (peer == per_peer_.end()) peer = per_peer_.emplace(std::string(peer_ip), 0).first;
  ++peer->second;
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{std::string(peer_ip), std::move(close)});
  return std::make_unique<Wait>(shared_from_this(), id);
}

void WaitingConnections::end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // already let go by close_oldest
  auto peer = per_peer_.find(it->second.peer);
  if (--peer->second == 0) per_peer_.erase(peer);
  entries_.erase(it);
}

bool WaitingConnections::close_oldest() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return false;
    auto oldest = entries_.begin();
    auto peer = per_peer_.find(oldest->second.peer);
    if (--peer->second == 0) per_peer_.erase(peer);
    close = std::move(oldest->second.close);
    entries_.erase(oldest);
  }
  if (close) close();
  return true;
}

std::size_t WaitingConnections::waiting() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t WaitingConnections::waiting_from(std::string_view peer_ip) const {
  std::lock_guard lock(mutex_);
  auto peer = per_peer_.find(peer_ip);
  return peer == per_peer_.end() ? 0 : peer->second;
}

void raise_open_file_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
    support::log_line("[brisquell] ", "cannot raise the open-file limit from " + std::to_string(was) + " to " +
                                          std::to_string(rl.rlim_max) + ": " + std::strerror(errno));
}

}  // namespace server
