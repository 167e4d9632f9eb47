// The one blocking pool of the program: system calls that wait, worker round trips, scripts
// and tool runs go here, off the asynchronous runtime, and the awaiting coroutine resumes on
// its own executor when the work is done. Only files that await include this header.
//
// Shutdown: the owner stops the pool and joins it before it destroys the runtime the waiting
// coroutines run on, so no finished task ever posts to a runtime that is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/async_wait.h"
#include "support/ready_flag.h"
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
// is the value. The work hands its value over through a flag the caller awaits, and no
// coroutine is linked to the pool: when the caller is cancelled while the work runs, the wait
// ends at once with the failure "operation cancelled" (nothing is thrown on the pool thread),
// and the work finishes on its own with its value dropped. `work` is taken as a named object,
// never a temporary: GCC 12 destroys temporaries of a co_await expression wrongly when the
// coroutine resumes, so callers write
//   auto work = [...] { ... };
//   auto outcome = co_await support::run_blocking(pool, work);
namespace detail {

// Where a blocking job leaves its outcome, and the flag set when it is there.
template <class R>
struct JobSlot {
  ReadyFlag done;
  std::mutex mutex;
  std::optional<Result<R>> outcome;

  Result<R> take() {
    std::lock_guard lock(mutex);
    return std::move(*outcome);
  }
};

// Posts `work` to the pool; its value, or the text of the exception that ended it, lands in
// the slot it returns.
template <class F, class R = std::invoke_result_t<F&>>
std::shared_ptr<JobSlot<R>> post_job(BlockingPool& pool, F work) {
  auto slot = std::make_shared<JobSlot<R>>();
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
  return slot;
}

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
  requires(!std::is_void_v<R>)
boost::asio::awaitable<Result<R>> run_blocking(BlockingPool& pool, F& work) {
  auto slot = detail::post_job(pool, work);
  bool cancelled = false;
  try {
    co_await wait_ready(slot->done);
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) co_return fail("operation cancelled");
  co_return slot->take();
}

}  // namespace support
