// Bounded multi-subscriber broadcast channel. Every subscriber receives each message sent
// after it subscribed; one that falls more than `capacity` messages behind misses the
// oldest and is told how many it missed (Lagged). Sending never waits and fails only when
// nobody is subscribed. When every sender is gone (or close() is called) receivers drain
// what is left and then get Closed, so a waiting task ends instead of spinning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/ready_notifier.h"
#include "support/result.h"

namespace support {

template <class T>
class Broadcast {
 public:
  using Item = std::shared_ptr<const T>;

  enum class Status { Value, Lagged, Empty, Closed };
  struct Recv {
    Status status = Status::Empty;
    Item item;                  // with Value
    std::uint64_t missed = 0;   // with Lagged
    explicit operator bool() const { return status == Status::Value; }
  };

 private:
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap ? cap : 1), ring(capacity) {}
    std::mutex mutex;
    std::condition_variable cv;
    const std::size_t capacity;
    std::vector<Item> ring;
    std::uint64_t head = 0;  // sequence of the next message
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::uint64_t next_waiter_id = 1;
    std::map<std::uint64_t, std::function<void()>> waiters;

    std::uint64_t tail() const { return head > capacity ? head - capacity : 0; }

    // Called with the lock held; returns the wakers to run after unlocking.
    std::vector<std::function<void()>> take_waiters() {
      std::vector<std::function<void()>> out;
      out.reserve(waiters.size());
      for (auto& [id, w] : waiters) out.push_back(std::move(w));
      waiters.clear();
      return out;
    }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
      if (this != &o) { drop(); s_ = o.s_; add(); }
      return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) { drop(); s_ = std::move(o.s_); }
      return *this;
    }
    ~Sender() { drop(); }

    explicit operator bool() const { return static_cast<bool>(s_); }

    // Number of receivers that got the message; an error when nobody is subscribed or the
    // channel is closed (the message is then lost).
    Result<std::size_t> send(T value) const { return send_shared(std::make_shared<const T>(std::move(value))); }
    Result<std::size_t> send_shared(Item item) const {
      if (!s_) return fail("channel closed");
      std::vector<std::function<void()>> wake;
      std::size_t n;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->closed) return fail("channel closed");
        if (s_->receivers == 0) return fail("no receivers");
        s_->ring[s_->head % s_->capacity] = std::move(item);
        ++s_->head;
        n = s_->receivers;
        wake = s_->take_waiters();
      }
      s_->cv.notify_all();
      for (auto& w : wake) w();
      return n;
    }

    Receiver subscribe() const { return Receiver(s_); }

    std::size_t receiver_count() const {
      if (!s_) return 0;
      std::lock_guard lock(s_->mutex);
      return s_->receivers;
    }

    // Closes the channel for every sender and receiver.
    void close() const {
      if (s_) close_shared(*s_);
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { add(); }
    void add() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    void drop() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard lock(s_->mutex);
        last = --s_->senders == 0;
      }
      if (last) close_shared(*s_);
      s_.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver final : public ReadyNotifier {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) { detach(); s_ = std::move(o.s_); next_ = o.next_; }
      return *this;
    }
    ~Receiver() override { detach(); }

    explicit operator bool() const { return static_cast<bool>(s_); }

    // Takes the next message without waiting.
    Recv try_recv() {
      if (!s_) return {Status::Closed, nullptr, 0};
      std::lock_guard lock(s_->mutex);
      return take_locked();
    }

    // Waits up to `timeout` for the next message; Empty when the time ran out.
    Recv recv_for(std::chrono::steady_clock::duration timeout) {
      if (!s_) return {Status::Closed, nullptr, 0};
      std::unique_lock lock(s_->mutex);
      auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        Recv r = take_locked();
        if (r.status != Status::Empty) return r;
        if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return take_locked();
      }
    }

    std::uint64_t notify_when_ready(std::function<void()> waker) override {
      if (!s_) return 0;
      std::lock_guard lock(s_->mutex);
      if (ready_locked()) return 0;
      auto id = s_->next_waiter_id++;
      s_->waiters.emplace(id, std::move(waker));
      return id;
    }

    bool cancel_notify(std::uint64_t id) override {
      if (!s_) return false;
      std::lock_guard lock(s_->mutex);
      return s_->waiters.erase(id) > 0;
    }

    // A new receiver on the same channel, starting at the next message sent.
    Receiver resubscribe() const { return Receiver(s_); }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->receivers;
      next_ = s_->head;
    }
    void detach() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
      s_.reset();
    }
    bool ready_locked() const { return next_ < s_->head || s_->closed; }
    Recv take_locked() {
      std::uint64_t tail = s_->tail();
      if (next_ < tail) {
        Recv r{Status::Lagged, nullptr, tail - next_};
        next_ = tail;
        return r;
      }
      if (next_ < s_->head) {
        Recv r{Status::Value, s_->ring[next_ % s_->capacity], 0};
        ++next_;
        return r;
      }
      if (s_->closed) return {Status::Closed, nullptr, 0};
      return {Status::Empty, nullptr, 0};
    }
    std::shared_ptr<Shared> s_;
    std::uint64_t next_ = 0;
  };

  // A new channel. The receiver made with it may be kept or dropped.
  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    auto s = std::make_shared<Shared>(capacity);
    Sender tx(s);
    Receiver rx(s);
    return {std::move(tx), std::move(rx)};
  }

 private:
  static void close_shared(Shared& s) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(s.mutex);
      if (s.closed) return;
      s.closed = true;
      wake = s.take_waiters();
    }
    s.cv.notify_all();
    for (auto& w : wake) w();
  }
};

}  // namespace support
