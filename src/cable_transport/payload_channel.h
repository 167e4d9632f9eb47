// The bounded payload channel between a cable link and its cable session: one receiver, any
// number of senders, first in first out. A link makes two of them per attachment: the incoming
// channel (link reader -> session, capacity 128) and the outgoing channel (session -> link
// writer, 128 on Android, 64 on iOS).
//
// Both ends can be used from coroutines (send/recv wait without blocking a thread) and from
// plain threads (blocking_send/blocking_recv), so the Android link's reader and writer threads
// and the iOS link's tasks meet the same session.
//
// Closing: the channel closes when the receiver is dropped (every send fails from then on,
// also one already waiting for room), when the last sender is dropped (the receiver gets what
// is buffered, then "closed"), or when either side calls close(). A link learns that its
// session ended when its channels close.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cable_transport/payload.h"
#include "support/ready_notifier.h"

namespace cable_transport {

inline constexpr std::size_t kIncomingChannelCapacity = 128;
inline constexpr std::size_t kAndroidOutgoingChannelCapacity = 128;
inline constexpr std::size_t kIosOutgoingChannelCapacity = 64;

namespace detail {
struct PayloadChannelShared;
}

class PayloadReceiver;

class PayloadSender {
 public:
  PayloadSender() = default;
  PayloadSender(const PayloadSender& other);
  PayloadSender& operator=(const PayloadSender& other);
  PayloadSender(PayloadSender&& other) noexcept;
  PayloadSender& operator=(PayloadSender&& other) noexcept;
  ~PayloadSender();

  explicit operator bool() const { return static_cast<bool>(shared_); }

  enum class TrySend { sent, full, closed };

  // Queues the payload when there is room; on `full` and `closed` it is left in `payload`.
  TrySend try_send(Payload& payload) const;
  // Waits for room, then queues. False when the channel is (or becomes) closed; the payload is
  // then lost. Honours the coroutine's cancellation (operation_aborted is thrown).
  boost::asio::awaitable<bool> send(Payload payload) const;
  // The same for threads outside the asynchronous runtime.
  bool blocking_send(Payload payload) const;

  // True once the channel is closed for sending (receiver gone or close() called).
  bool closed() const;
  // Closes the channel for every sender and for the receiver (which still drains what is
  // buffered).
  void close() const;

  // Something to wait on (support::wait_ready) until there is room or the channel is closed.
  support::ReadyNotifier& room() const;

 private:
  friend std::pair<PayloadSender, PayloadReceiver> payload_channel(std::size_t capacity);
  explicit PayloadSender(std::shared_ptr<detail::PayloadChannelShared> s);
  void drop();
  std::shared_ptr<detail::PayloadChannelShared> shared_;
};

// Ready (for support::wait_ready) when a payload is buffered or the channel is closed.
class PayloadReceiver final : public support::ReadyNotifier {
 public:
  PayloadReceiver() = default;
  PayloadReceiver(const PayloadReceiver&) = delete;
  PayloadReceiver& operator=(const PayloadReceiver&) = delete;
  PayloadReceiver(PayloadReceiver&& other) noexcept;
  PayloadReceiver& operator=(PayloadReceiver&& other) noexcept;
  ~PayloadReceiver() override;

  explicit operator bool() const { return static_cast<bool>(shared_); }

  enum class Status { value, empty, closed };
  struct Recv {
    Status status = Status::empty;
    Payload payload;  // with value
  };

  // The next payload without waiting. `closed` only once everything buffered was taken.
  Recv try_recv();
  // Waits for the next payload; nullopt when the channel is closed and drained. Honours
  // cancellation like PayloadSender::send.
  boost::asio::awaitable<std::optional<Payload>> recv();
  // The same for threads; blocking_recv_for gives `empty` when the time ran out.
  std::optional<Payload> blocking_recv();
  Recv blocking_recv_for(std::chrono::steady_clock::duration timeout);

  // Closes the channel: waiting and later sends fail; what is buffered can still be taken.
  void close();
  // Payloads buffered now.
  std::size_t size() const;

  std::uint64_t notify_when_ready(std::function<void()> waker) override;
  bool cancel_notify(std::uint64_t id) override;

 private:
  friend std::pair<PayloadSender, PayloadReceiver> payload_channel(std::size_t capacity);
  explicit PayloadReceiver(std::shared_ptr<detail::PayloadChannelShared> s);
  void drop();
  std::shared_ptr<detail::PayloadChannelShared> shared_;
};

// A new channel holding at most `capacity` payloads (at least 1).
std::pair<PayloadSender, PayloadReceiver> payload_channel(std::size_t capacity);

}  // namespace cable_transport
