// Running blocking work (system calls that wait, worker round trips, scripts) off the
// asynchronous runtime: the work goes to the blocking pool and the calling coroutine resumes on
// its own executor when it is done. Only files that await include this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace server {

// The process-wide blocking pool, created on first use and kept for the life of the process.
boost::asio::thread_pool& blocking_pool();

// The text of an exception that ended a blocking task.
std::string describe_task_failure(std::exception_ptr failure);

// Runs a copy of `work` on the blocking pool and awaits its value. The error is the text of an
// exception that ended the task (the task failed); what `work` itself returns, errors included,
// is the value. `work` is taken as a named object, never a temporary: GCC 12 destroys
// temporaries of a co_await expression wrongly when the coroutine resumes, so callers write
//   auto work = [...] { ... };
//   auto outcome = co_await run_blocking(work);
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<support::Result<R>> run_blocking(F& work) {
  // The task and the operation are named locals too, for the same reason.
  auto task = [work]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  auto operation = boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
  std::exception_ptr failure;
  try {
    R value = co_await std::move(operation);
    co_return support::Result<R>(std::move(value));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return support::fail(describe_task_failure(failure));
}

}  // namespace server
