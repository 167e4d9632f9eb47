// The one blocking pool of the program: system calls that wait, worker round trips, scripts
// and tool runs go here, off the asynchronous runtime, and the awaiting coroutine resumes on
// its own executor when the work is done. Only files that await include this header.
//
// Shutdown: the owner stops the pool and joins it before it destroys the runtime the waiting
// coroutines run on, so no finished task ever posts to a runtime that is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace support {

class BlockingPool {
 public:
  // Blocking work waits on devices, scripts and worker answers (a controller activation waits
  // up to 6 s), so the pool is sized for waiting, not for computing: at least 8 threads.
  BlockingPool();
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops and joins.
  ~BlockingPool();

  boost::asio::thread_pool& pool() { return pool_; }
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Queued work that has not started is dropped; work that runs is waited for.
  void stop_and_join();

 private:
  boost::asio::thread_pool pool_;
};

// The text of an exception that ended a blocking task.
std::string describe_task_failure(std::exception_ptr failure);

// Runs a copy of `work` on the pool and awaits its value. The error is the text of an
// exception that ended the task (the task failed); what `work` itself returns, errors included,
// is the value. `work` is taken as a named object, never a temporary: GCC 12 destroys
// temporaries of a co_await expression wrongly when the coroutine resumes, so callers write
//   auto work = [...] { ... };
//   auto outcome = co_await support::run_blocking(pool, work);
template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<Result<R>> run_blocking(BlockingPool& pool, F& work) {
  // The task and the operation are named locals too, for the same reason.
  auto task = [work]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  auto operation = boost::asio::co_spawn(pool.executor(), std::move(task), boost::asio::use_awaitable);
  std::exception_ptr failure;
  try {
    R value = co_await std::move(operation);
    co_return Result<R>(std::move(value));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail(describe_task_failure(failure));
}

}  // namespace support
