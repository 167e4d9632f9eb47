// Awaiting a ReadyNotifier (a channel receiver) from an Asio coroutine. Kept apart from the
// channel header so that only code that awaits pulls Asio in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "support/broadcast.h"
#include "support/ready_notifier.h"

namespace support {

// Completes when `n` is ready. Honours the coroutine's cancellation slot: a cancelled wait
// ends with boost::asio::error::operation_aborted thrown as boost::system::system_error.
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
