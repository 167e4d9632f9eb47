// Blocking work awaited from a coroutine: its value, the text of an exception that ended it,
// and a caller cancelled while the work still runs (the wait ends at once; the work finishes
// on its own and nothing is thrown on the pool thread).
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/blocking_pool.h"
#include "support/pool_job.h"

namespace asio = boost::asio;

namespace {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

TEST(BlockingPool, ValueOrTheTextOfTheExceptionThatEndedTheWork) {
  support::BlockingPool pool(2);
  asio::io_context io;
  auto good = [] { return std::string("done"); };
  auto bad = []() -> std::string { throw std::runtime_error("disk on fire"); };
  auto a = run_on(io, support::run_blocking(pool, good));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "done");
  auto b = run_on(io, support::run_blocking(pool, bad));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "disk on fire");
  auto c = run_on(io, support::await_pool_job(pool, [] { return 7; }));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 7);
}

// The caller is cancelled while its work is still running: run_blocking answers "operation
// cancelled" at once, await_pool_job's wait throws; in both cases the work runs to its end
// later on the pool and its value is dropped. A pool thread that threw would end the process.
TEST(BlockingPool, ACancelledCallerStopsWaitingAndTheWorkFinishesOnItsOwn) {
  for (bool throwing_wait : {false, true}) {
    SCOPED_TRACE(throwing_wait ? "await_pool_job" : "run_blocking");
    support::BlockingPool pool(2);
    asio::io_context io;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> finished{false};
    auto work = [released, &started, &finished] {
      started.set_value();
      released.wait();
      finished = true;
      return 42;
    };
    asio::cancellation_signal cancel;
    std::optional<std::string> outcome;
    auto task = [&]() -> asio::awaitable<void> {
      if (throwing_wait) {
        (void)co_await support::await_pool_job(pool, work);
        outcome = "value";
      } else {
        auto r = co_await support::run_blocking(pool, work);
        outcome = r ? "value" : r.error();
      }
    };
    std::exception_ptr ended;
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    std::thread runner([&io] { io.run(); });
    started.get_future().wait();
    asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    runner.join();  // the caller has ended while the work is still blocked
    EXPECT_FALSE(finished);
    if (throwing_wait) {
      EXPECT_TRUE(ended);
      EXPECT_FALSE(outcome);
    } else {
      EXPECT_FALSE(ended);
      EXPECT_EQ(outcome, "operation cancelled");
    }
    release.set_value();
    pool.stop_and_join();
    EXPECT_TRUE(finished);
  }
}

}  // namespace
