#include "server_net/connection_book.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace server {

ConnectionBook::Limits ConnectionBook::default_limits() {
  Limits limits;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const auto files = static_cast<std::size_t>(rl.rlim_cur);
    limits.waiting = std::max<std::size_t>(limits.per_peer, files / 2);
    limits.connections = std::max<std::size_t>(limits.waiting, files / 4 * 3);
  }
  return limits;
}

std::shared_ptr<ConnectionBook> ConnectionBook::create(Limits limits) {
  return std::shared_ptr<ConnectionBook>(new ConnectionBook(limits));
}

std::unique_ptr<ConnectionBook::Entry> ConnectionBook::enter(std::string_view peer_ip, std::function<void()> close) {
  std::function<void()> made_room[2];
  std::unique_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto peer = waiting_by_peer_.find(peer_ip); peer != waiting_by_peer_.end() && peer->second.size() >= limits_.per_peer)
      return nullptr;
    if (!slots_.empty() && slots_.size() >= limits_.connections) made_room[0] = evict_stalest();
    if (waiting_ > 0 && waiting_ >= limits_.waiting) made_room[1] = evict_waiting_of_busiest_peer();
    auto slot = std::make_shared<Slot>();
    slot->id = next_id_++;
    slot->peer = std::string(peer_ip);
    slot->close = std::move(close);
    slot->last_progress.store(progress_clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    slots_.emplace(slot->id, slot);
    start_waiting(*slot);
    entry = std::make_unique<Entry>(shared_from_this(), std::move(slot));
  }
  for (auto& close_one : made_room)
    if (close_one) close_one();
  return entry;
}

bool ConnectionBook::close_stalest() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) return false;
    close = evict_stalest();
  }
  if (close) close();
  return true;
}

std::size_t ConnectionBook::connections() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::size_t ConnectionBook::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t ConnectionBook::waiting_from(std::string_view peer_ip) const {
  std::lock_guard lock(mutex_);
  auto peer = waiting_by_peer_.find(peer_ip);
  return peer == waiting_by_peer_.end() ? 0 : peer->second.size();
}

std::function<void()> ConnectionBook::evict(Slot& slot) {
  unwait(slot);
  slot.in_book = false;
  auto close = std::move(slot.close);
  const std::uint64_t id = slot.id;
  slots_.erase(id);
  return close;
}

std::function<void()> ConnectionBook::evict_stalest() {
  Slot* stalest = nullptr;
  std::uint64_t oldest = 0;
  for (const auto& [id, slot] : slots_) {
    const std::uint64_t at = slot->last_progress.load(std::memory_order_relaxed);
    if (!stalest || at < oldest) {
      stalest = slot.get();
      oldest = at;
    }
  }
  return stalest ? evict(*stalest) : std::function<void()>();
}

std::function<void()> ConnectionBook::evict_waiting_of_busiest_peer() {
  const std::map<std::uint64_t, Slot*>* busiest = nullptr;
  for (const auto& [peer, waits] : waiting_by_peer_) {
    // Of peers that hold as many, the one whose oldest wait is older.
    if (!busiest || waits.size() > busiest->size() ||
        (waits.size() == busiest->size() && waits.begin()->first < busiest->begin()->first))
      busiest = &waits;
  }
  if (!busiest || busiest->empty()) return {};
  return evict(*busiest->begin()->second);
}

void ConnectionBook::start_waiting(Slot& slot) {
  slot.waiting_since = next_wait_++;
  waiting_by_peer_[slot.peer].emplace(slot.waiting_since, &slot);
  ++waiting_;
}

void ConnectionBook::unwait(Slot& slot) {
  if (slot.waiting_since == 0) return;
  auto peer = waiting_by_peer_.find(slot.peer);
  peer->second.erase(slot.waiting_since);
  if (peer->second.empty()) waiting_by_peer_.erase(peer);
  --waiting_;
  slot.waiting_since = 0;
}

ConnectionBook::Entry::~Entry() { leave(); }

bool ConnectionBook::Entry::wait() {
  std::function<void()> made_room;
  {
    std::lock_guard lock(book_->mutex_);
    if (!slot_->in_book) return false;
    if (slot_->waiting_since != 0) return true;
    auto& book = *book_;
    if (auto peer = book.waiting_by_peer_.find(slot_->peer);
        peer != book.waiting_by_peer_.end() && peer->second.size() >= book.limits_.per_peer)
      return false;
    if (book.waiting_ > 0 && book.waiting_ >= book.limits_.waiting) made_room = book.evict_waiting_of_busiest_peer();
    book.start_waiting(*slot_);
  }
  if (made_room) made_room();
  return true;
}

void ConnectionBook::Entry::stop_waiting() {
  std::lock_guard lock(book_->mutex_);
  if (slot_->in_book) book_->unwait(*slot_);
}

void ConnectionBook::Entry::progress() {
  slot_->last_progress.store(book_->progress_clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
}

void ConnectionBook::Entry::leave() {
  std::lock_guard lock(book_->mutex_);
  if (!slot_->in_book) return;
  book_->unwait(*slot_);
  slot_->in_book = false;
  slot_->close = nullptr;
  const std::uint64_t id = slot_->id;
  book_->slots_.erase(id);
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
