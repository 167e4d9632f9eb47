// Awaiting ReadyNotifiers (channel receivers, flags) from an Asio coroutine. Kept apart from
// the channel header so that only code that awaits pulls Asio in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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
// boost::asio::error::operation_aborted thrown as boost::system::system_error, and so does a
// wait begun after the coroutine's cancellation was requested (a task that does not throw at
// every co_await loses no request that came between two of its waits). The sources must
// outlive the wait; null entries are skipped.
boost::asio::awaitable<WaitEnd> wait_any(std::span<ReadyNotifier* const> sources,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The same wait for a task that waits again and again (a writer's loop): it keeps one timer
// armed between its waits, armed anew only when the deadline changes, where wait_any arms and
// cancels one per wait (the cancelled wait is work handed to another thread of the io_context).
// Each wait behaves as wait_any. One wait at a time, from coroutines on `ex`.
class Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& ex);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  boost::asio::awaitable<WaitEnd> wait_any(std::span<ReadyNotifier* const> sources,
                                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  struct Parking;
  struct State;
  std::unique_ptr<State> state_;
};

// Completes when `n` is ready: wait_any on `n` alone, without a deadline.
boost::asio::awaitable<void> wait_ready(ReadyNotifier& n);

// Runs `fn` on `ex` once the handler running now has returned, as boost::asio::post does. On a
// thread that runs ex's io_context it is queued as that thread's continuation: no other thread is
// woken to take it, so a task on the same strand is handed work without a trip through another
// core. From any other thread it is an ordinary post.
void post_continuation(const boost::asio::any_io_executor& ex, std::move_only_function<void()> fn);

// Continuations (post_continuation) to `strand` that this thread posts while the object lives
// are kept, and run() runs them here, in order, instead of queueing them on the io_context. For
// a task on `strand` that hands work to another task of the strand and can let it run in its
// place (no lock held, nothing of its own in flight): what the other task wakes in turn then
// runs without a trip through the scheduler, where it would stand in the queue beside the task
// and, with several io threads, wake another thread to take one of them. What is still kept when
// the object goes is posted then, in order (to the one around it, when they nest).
class RunHere {
 public:
  explicit RunHere(const boost::asio::any_io_executor& strand);
  ~RunHere();
  RunHere(const RunHere&) = delete;
  RunHere& operator=(const RunHere&) = delete;

  // Runs what was kept, and what that posts to the strand in turn, until nothing is left.
  void run();

 private:
  friend void post_continuation(const boost::asio::any_io_executor& ex, std::move_only_function<void()> fn);
  boost::asio::any_io_executor strand_;
  std::vector<std::move_only_function<void()>> kept_;
  RunHere* outer_;
};

// A new strand on the io_context beneath `ex`, past any strands `ex` is wrapped in (a strand
// inside another would queue its handlers behind the outer one's); on `ex` itself when no
// io_context is beneath it.
boost::asio::any_io_executor new_strand_beneath(const boost::asio::any_io_executor& ex);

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
