// Blocking work for long-lived tasks that can be cancelled at any moment (pollers, message
// rows): the work runs on the blocking pool and hands its value over through a flag the task
// awaits. Cancelling the task ends only its wait; the work finishes on its own and its value
// is dropped. No coroutine is linked to the pool, so nothing of the task is kept alive by work
// still running there and nothing is thrown on a pool thread when the task goes away.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/async_wait.h"
#include "support/blocking_pool.h"
#include "support/ready_flag.h"
#include "support/result.h"

namespace support {

// Runs `work` on the pool and awaits its value; the error is the text of an exception that
// ended it. A cancelled wait throws as support::wait_ready does.
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<Result<R>> await_pool_job(BlockingPool& pool, F work) {
  struct Slot {
    ReadyFlag done;
    std::mutex mutex;
    std::optional<Result<R>> outcome;
  };
  auto slot = std::make_shared<Slot>();
  boost::asio::post(pool.executor(), [slot, work = std::move(work)]() mutable {
    std::optional<Result<R>> outcome;
    try {
      outcome.emplace(work());
    } catch (...) {
      outcome.emplace(fail(describe_task_failure(std::current_exception())));
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->outcome = std::move(outcome);
    }
    slot->done.set();
  });
  co_await wait_ready(slot->done);
  std::lock_guard lock(slot->mutex);
  co_return std::move(*slot->outcome);
}

}  // namespace support
