// Blocking work for long-lived tasks that can be cancelled at any moment (pollers, message
// rows): the work runs on the blocking pool and hands its value over through a flag the task
// awaits. Cancelling the task ends only its wait; the work finishes on its own and its value
// is dropped. No coroutine is linked to the pool, so nothing of the task is kept alive by work
// still running there and nothing is thrown on a pool thread when the task goes away.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "support/async_wait.h"
#include "support/blocking_pool.h"
#include "support/result.h"

namespace support {

// Runs `work` on the pool and awaits its value; the error is the text of an exception that
// ended it. A cancelled wait throws as support::wait_ready does.
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<Result<R>> await_pool_job(BlockingPool& pool, F work) {
  auto slot = detail::post_job(pool, std::move(work));
  co_await wait_ready(slot->done);
  co_return slot->take();
}

}  // namespace support
