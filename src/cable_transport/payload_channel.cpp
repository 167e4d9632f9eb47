#include "cable_transport/payload_channel.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "support/async_wait.h"

namespace cable_transport {

namespace detail {

// Wakers registered by tasks waiting for one condition.
class WaiterList {
 public:
  std::uint64_t add(std::function<void()> waker) {
    auto id = next_id_++;
    waiters_.emplace(id, std::move(waker));
    return id;
  }
  bool remove(std::uint64_t id) { return waiters_.erase(id) > 0; }
  std::vector<std::function<void()>> take() {
    std::vector<std::function<void()>> out;
    out.reserve(waiters_.size());
    for (auto& [id, w] : waiters_) out.push_back(std::move(w));
    waiters_.clear();
    return out;
  }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

struct PayloadChannelShared;

// The "room" condition seen by senders.
class RoomNotifier final : public support::ReadyNotifier {
 public:
  explicit RoomNotifier(PayloadChannelShared& s) : s_(s) {}
  std::uint64_t notify_when_ready(std::function<void()> waker) override;
  bool cancel_notify(std::uint64_t id) override;

 private:
  PayloadChannelShared& s_;
};

struct PayloadChannelShared {
  explicit PayloadChannelShared(std::size_t cap) : capacity(cap ? cap : 1), room(*this) {}

  std::mutex mutex;
  std::condition_variable readable;  // blocking receivers
  std::condition_variable writable;  // blocking senders
  const std::size_t capacity;
  std::deque<Payload> queue;
  std::size_t senders = 0;
  bool receiver_alive = false;
  bool closed = false;
  WaiterList recv_waiters;
  WaiterList room_waiters;
  RoomNotifier room;

  // Both called with the lock held.
  bool readable_locked() const { return !queue.empty() || closed; }
  bool room_locked() const { return queue.size() < capacity || closed; }

  void close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      wake = recv_waiters.take();
      auto more = room_waiters.take();
      wake.insert(wake.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    readable.notify_all();
    writable.notify_all();
    for (auto& w : wake) w();
  }
};

std::uint64_t RoomNotifier::notify_when_ready(std::function<void()> waker) {
  std::lock_guard lock(s_.mutex);
  if (s_.room_locked()) return 0;
  return s_.room_waiters.add(std::move(waker));
}

bool RoomNotifier::cancel_notify(std::uint64_t id) {
  std::lock_guard lock(s_.mutex);
  return s_.room_waiters.remove(id);
}

}  // namespace detail

namespace {

using Shared = detail::PayloadChannelShared;

// Queues `payload` when there is room; called with the lock held. Returns the receive wakers
// to run after unlocking.
PayloadSender::TrySend push_locked(Shared& s, Payload& payload, std::vector<std::function<void()>>& wake) {
  if (s.closed) return PayloadSender::TrySend::closed;
  if (s.queue.size() >= s.capacity) return PayloadSender::TrySend::full;
  s.queue.push_back(std::move(payload));
  wake = s.recv_waiters.take();
  return PayloadSender::TrySend::sent;
}

void after_push(Shared& s, std::vector<std::function<void()>>& wake) {
  s.readable.notify_one();
  for (auto& w : wake) w();
}

// Takes the front payload; called with the lock held. Returns the room wakers to run after
// unlocking.
PayloadReceiver::Recv pop_locked(Shared& s, std::vector<std::function<void()>>& wake) {
  if (!s.queue.empty()) {
    PayloadReceiver::Recv r{PayloadReceiver::Status::value, std::move(s.queue.front())};
    s.queue.pop_front();
    wake = s.room_waiters.take();
    return r;
  }
  if (s.closed) return {PayloadReceiver::Status::closed, {}};
  return {PayloadReceiver::Status::empty, {}};
}

void after_pop(Shared& s, std::vector<std::function<void()>>& wake) {
  s.writable.notify_one();
  for (auto& w : wake) w();
}

}  // namespace

// ---- Sender ----------------------------------------------------------------------------------

PayloadSender::PayloadSender(std::shared_ptr<detail::PayloadChannelShared> s) : shared_(std::move(s)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

PayloadSender::PayloadSender(const PayloadSender& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

PayloadSender& PayloadSender::operator=(const PayloadSender& other) {
  if (this != &other) {
    PayloadSender copy(other);
    drop();
    shared_ = std::move(copy.shared_);
  }
  return *this;
}

PayloadSender::PayloadSender(PayloadSender&& other) noexcept : shared_(std::move(other.shared_)) {}

PayloadSender& PayloadSender::operator=(PayloadSender&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

PayloadSender::~PayloadSender() { drop(); }

void PayloadSender::drop() {
  if (!shared_) return;
  bool last;
  {
    std::lock_guard lock(shared_->mutex);
    last = --shared_->senders == 0;
  }
  if (last) shared_->close();
  shared_.reset();
}

PayloadSender::TrySend PayloadSender::try_send(Payload& payload) const {
  if (!shared_) return TrySend::closed;
  std::vector<std::function<void()>> wake;
  TrySend r;
  {
    std::lock_guard lock(shared_->mutex);
    r = push_locked(*shared_, payload, wake);
  }
  if (r == TrySend::sent) after_push(*shared_, wake);
  return r;
}

boost::asio::awaitable<bool> PayloadSender::send(Payload payload) const {
  if (!shared_) co_return false;
  auto keep = shared_;  // the sender may be moved from while this waits
  for (;;) {
    std::vector<std::function<void()>> wake;
    TrySend r;
    {
      std::lock_guard lock(keep->mutex);
      r = push_locked(*keep, payload, wake);
    }
    if (r == TrySend::sent) {
      after_push(*keep, wake);
      co_return true;
    }
    if (r == TrySend::closed) co_return false;
    co_await support::wait_ready(keep->room);
  }
}

bool PayloadSender::blocking_send(Payload payload) const {
  if (!shared_) return false;
  std::vector<std::function<void()>> wake;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->writable.wait(lock, [&] { return shared_->room_locked(); });
    if (push_locked(*shared_, payload, wake) != TrySend::sent) return false;
  }
  after_push(*shared_, wake);
  return true;
}

bool PayloadSender::closed() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

void PayloadSender::close() const {
  if (shared_) shared_->close();
}

support::ReadyNotifier& PayloadSender::room() const { return shared_->room; }

// ---- Receiver --------------------------------------------------------------------------------

PayloadReceiver::PayloadReceiver(std::shared_ptr<detail::PayloadChannelShared> s) : shared_(std::move(s)) {
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = true;
}

PayloadReceiver::PayloadReceiver(PayloadReceiver&& other) noexcept : shared_(std::move(other.shared_)) {}

PayloadReceiver& PayloadReceiver::operator=(PayloadReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

PayloadReceiver::~PayloadReceiver() { drop(); }

void PayloadReceiver::drop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();  // nobody will take these
  }
  shared_->close();
  shared_.reset();
}

PayloadReceiver::Recv PayloadReceiver::try_recv() {
  if (!shared_) return {Status::closed, {}};
  std::vector<std::function<void()>> wake;
  Recv r;
  {
    std::lock_guard lock(shared_->mutex);
    r = pop_locked(*shared_, wake);
  }
  if (r.status == Status::value) after_pop(*shared_, wake);
  return r;
}

boost::asio::awaitable<std::optional<Payload>> PayloadReceiver::recv() {
  for (;;) {
    auto r = try_recv();
    if (r.status == Status::value) co_return std::move(r.payload);
    if (r.status == Status::closed) co_return std::nullopt;
    co_await support::wait_ready(*this);
  }
}

std::optional<Payload> PayloadReceiver::blocking_recv() {
  if (!shared_) return std::nullopt;
  std::vector<std::function<void()>> wake;
  Recv r;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->readable.wait(lock, [&] { return shared_->readable_locked(); });
    r = pop_locked(*shared_, wake);
  }
  if (r.status != Status::value) return std::nullopt;
  after_pop(*shared_, wake);
  return std::move(r.payload);
}

PayloadReceiver::Recv PayloadReceiver::blocking_recv_for(std::chrono::steady_clock::duration timeout) {
  if (!shared_) return {Status::closed, {}};
  std::vector<std::function<void()>> wake;
  Recv r;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->readable.wait_for(lock, timeout, [&] { return shared_->readable_locked(); });
    r = pop_locked(*shared_, wake);
  }
  if (r.status == Status::value) after_pop(*shared_, wake);
  return r;
}

void PayloadReceiver::close() {
  if (shared_) shared_->close();
}

std::size_t PayloadReceiver::size() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

std::uint64_t PayloadReceiver::notify_when_ready(std::function<void()> waker) {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mutex);
  if (shared_->readable_locked()) return 0;
  return shared_->recv_waiters.add(std::move(waker));
}

bool PayloadReceiver::cancel_notify(std::uint64_t id) {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->recv_waiters.remove(id);
}

// ---- Channel ---------------------------------------------------------------------------------

std::pair<PayloadSender, PayloadReceiver> payload_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::PayloadChannelShared>(capacity);
  return {PayloadSender(s), PayloadReceiver(s)};
}

}  // namespace cable_transport
