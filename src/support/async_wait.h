// Awaiting ReadyNotifiers (channel receivers, flags) from an Asio coroutine. Kept apart from
// the channel header so that only code that awaits pulls Asio in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <span>

#include "support/broadcast.h"
#include "support/ready_notifier.h"

namespace support {

enum class WaitEnd { ready, deadline };

// The one wait on several sources: completes when one of `sources` is ready (WaitEnd::ready)
// or when `deadline` has come (WaitEnd::deadline; never without one), whichever is first.
// "Ready" only says a source was ready at some point: another taker may have emptied it, so
// callers look again. A source may fire on any thread, also while this still registers with
// the others; the completion then waits until registering is over, and the coroutine always
// resumes on its own executor. Every registration is withdrawn before this returns. Honours
// the coroutine's cancellation slot: a cancelled wait ends with
// boost::asio::error::operation_aborted thrown as boost::system::system_error. The sources
// must outlive the wait; null entries are skipped.
boost::asio::awaitable<WaitEnd> wait_any(std::span<ReadyNotifier* const> sources,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Completes when `n` is ready: wait_any on `n` alone, without a deadline.
boost::asio::awaitable<void> wait_ready(ReadyNotifier& n);

// Next message, Lagged or Closed; never Empty.
template <class T>
boost::asio::awaitable<typename Broadcast<T>::Recv> async_recv(typename Broadcast<T>::Receiver& rx) {
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != Broadcast<T>::Status::Empty) co_return r;
    co_await wait_ready(rx);
  }
}

}  // namespace support
