#include "support/async_wait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace support {

namespace asio = boost::asio;

namespace {

// The registrations of one wait; withdrawn when the wait is over, however it ends.
class Registrations {
 public:
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;
  ~Registrations() {
    for (auto& [n, id] : items_) n->cancel_notify(id);
  }
  void add(ReadyNotifier* n, std::uint64_t id) { items_.emplace_back(n, id); }

 private:
  std::vector<std::pair<ReadyNotifier*, std::uint64_t>> items_;
};

// The io_context under an executor of ours: the context's own executor or a strand on it.
std::optional<asio::io_context::executor_type> io_executor_of(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return *io;
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return io_executor_of(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return std::nullopt;
}

}  // namespace

asio::any_io_executor new_strand_beneath(const asio::any_io_executor& ex) {
  if (auto io = io_executor_of(ex)) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

namespace {
// The RunHere of this thread, if any.
thread_local RunHere* run_here = nullptr;
}  // namespace

RunHere::RunHere(const asio::any_io_executor& strand) : strand_(strand), outer_(run_here) { run_here = this; }

RunHere::~RunHere() {
  run_here = outer_;
  for (auto& fn : kept_)
    if (fn) post_continuation(strand_, std::move(fn));
}

void RunHere::run() {
  // Taken one at a time from the front: a function run may post more behind it.
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    auto fn = std::move(kept_[i]);
    fn();
  }
  kept_.clear();
}

void post_continuation(const asio::any_io_executor& ex, std::move_only_function<void()> fn) {
  if (run_here && run_here->strand_ == ex) {
    run_here->kept_.push_back(std::move(fn));
    return;
  }
  // A strand that is held by the running handler would hand a post on to another thread (it
  // reschedules itself as new work when that handler returns); deferred on the io_context, the
  // function reaches the strand only after the handler has let go of it, on this thread.
  if (auto io = io_executor_of(ex); io && io->running_in_this_thread()) {
    asio::defer(*io, [ex, fn = std::move(fn)]() mutable { asio::dispatch(ex, std::move(fn)); });
    return;
  }
  asio::post(ex, std::move(fn));
}

namespace {

// Takes the completion that ends the wait at its deadline, and keeps the pending wait (and
// with it the suspended coroutine) alive: the one owner of the wait. It must be something the
// io_context destroys when it goes (a timer's wait): then a dropped runtime still destroys the
// coroutine, and whatever its frame would release is released.
using WaitOwner = std::function<void(std::function<void()> at_deadline)>;

// The wait of wait_any, its ownership left to `own`.
asio::awaitable<WaitEnd> wait_owned(std::span<ReadyNotifier* const> sources, WaitOwner own) {
  // A cancellation that came while the task was between two waits (its last wait complete, its
  // resumption still queued) found no operation to end; only the task's cancellation state
  // kept it. Such a wait ends at once, as if the cancellation had come now.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  // Lives in this frame until the wait is over: the initiation below only refers to it while
  // it runs, and no completion can resume the coroutine before it has returned.
  Registrations regs;

  auto init = [sources, &regs, &own](auto handler) {
    using Handler = decltype(handler);
    // The first completion wins. One that arrives while the initiation still runs (a source
    // firing on another thread as the next one registers) is held until the initiation is
    // over: the coroutine must not resume, and perhaps end, while its frame is still in use
    // here, and its cancellation slot must be assigned before anything can complete it.
    struct Op {
      std::mutex mutex;
      std::optional<Handler> handler;
      bool initiating = true;
      std::optional<std::pair<boost::system::error_code, WaitEnd>> held;
    };
    auto op = std::make_shared<Op>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->handler.emplace(std::move(handler));

    auto deliver = [](Handler h, boost::system::error_code ec, WaitEnd end) {
      asio::any_io_executor ex = asio::get_associated_executor(h);
      post_continuation(ex, [h = std::move(h), ec, end]() mutable { std::move(h)(ec, end); });
    };
    auto complete_op = [deliver](Op& op, boost::system::error_code ec, WaitEnd end) {
      std::optional<Handler> h;
      {
        std::lock_guard lock(op.mutex);
        if (!op.handler) return;
        if (op.initiating) {
          if (!op.held) op.held.emplace(ec, end);
          return;
        }
        h.emplace(std::move(*op.handler));
        op.handler.reset();
      }
      deliver(std::move(*h), ec, end);
    };
    auto complete = [op, complete_op](boost::system::error_code ec, WaitEnd end) { complete_op(*op, ec, end); };
    auto initiated = [op, deliver] {
      std::optional<Handler> h;
      std::pair<boost::system::error_code, WaitEnd> result;
      {
        std::lock_guard lock(op->mutex);
        op->initiating = false;
        if (!op->held || !op->handler) return;
        result = *op->held;
        h.emplace(std::move(*op->handler));
        op->handler.reset();
      }
      deliver(std::move(*h), result.first, result.second);
    };

    // Only the owner holds the operation (and with it the suspended coroutine). The sources
    // and the cancellation slot reach it weakly: they may outlive a runtime that is dropped,
    // and owning the handler from there would keep the coroutine, and whatever its frame would
    // release, alive for ever.
    auto complete_weakly = [weak = std::weak_ptr<Op>(op), complete_op](boost::system::error_code ec, WaitEnd end) {
      if (auto strong = weak.lock()) complete_op(*strong, ec, end);
    };
    own([complete] { complete({}, WaitEnd::deadline); });
    if (slot.is_connected())
      slot.assign([complete_weakly](asio::cancellation_type) {
        complete_weakly(asio::error::operation_aborted, WaitEnd::ready);
      });
    for (auto* n : sources) {
      if (n == nullptr) continue;
      const auto id = n->notify_when_ready([complete_weakly] { complete_weakly({}, WaitEnd::ready); });
      if (id == 0) {  // ready now: the rest need not be asked
        complete({}, WaitEnd::ready);
        break;
      }
      regs.add(n, id);
    }
    initiated();
  };
  // Named first: GCC 12 destroys temporaries of a co_await expression wrongly.
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, WaitEnd)>(
      init, asio::use_awaitable);
  co_return co_await std::move(waiting);
}

}  // namespace

asio::awaitable<WaitEnd> wait_any(std::span<ReadyNotifier* const> sources,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Without a deadline the timer waits for ever: its wait is what owns the pending operation.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline.value_or(std::chrono::steady_clock::time_point::max()));
  const bool has_deadline = deadline.has_value();
  auto waiting = wait_owned(sources, [&timer, has_deadline](std::function<void()> at_deadline) {
    timer.async_wait([at_deadline = std::move(at_deadline), has_deadline](boost::system::error_code ec) {
      if (!ec && has_deadline) at_deadline();
    });
  });
  const WaitEnd end = co_await std::move(waiting);
  timer.cancel();
  co_return end;
}

// ---- Waiter ----------------------------------------------------------------------------------

// What the armed timer's wait holds: the wait in progress, if any, through its completion at
// the deadline. Only that timer wait owns it (the Waiter reaches it weakly), so a dropped
// runtime, destroying the timer's wait, destroys a coroutine suspended in a wait.
struct Waiter::Parking {
  std::mutex mutex;
  std::function<void()> at_deadline;

  void hold(std::function<void()> f) {
    std::lock_guard lock(mutex);
    at_deadline = std::move(f);
  }
  void release() {
    std::function<void()> f;
    std::lock_guard lock(mutex);
    f.swap(at_deadline);
  }
  void fire() {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      f = at_deadline;
    }
    if (f) f();
  }
};

struct Waiter::State {
  explicit State(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::weak_ptr<Parking> parking;  // of the timer's pending wait, while there is one
  std::chrono::steady_clock::time_point armed_at;
};

Waiter::Waiter(const asio::any_io_executor& ex) : state_(std::make_unique<State>(ex)) {}
Waiter::~Waiter() = default;

asio::awaitable<WaitEnd> Waiter::wait_any(std::span<ReadyNotifier* const> sources,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  State& st = *state_;
  const auto at = deadline.value_or(std::chrono::steady_clock::time_point::max());
  // The timer stays armed between waits; it is armed again only for another deadline (the
  // wait armed before then ends as cancelled and lets go of its parking).
  std::weak_ptr<Parking> weak = st.parking;
  if (weak.expired() || st.armed_at != at) {
    auto parking = std::make_shared<Parking>();
    st.timer.expires_at(at);
    st.timer.async_wait([parking](boost::system::error_code ec) {
      if (!ec) parking->fire();
    });
    st.parking = parking;
    st.armed_at = at;
    weak = parking;
  }
  struct Release {
    std::weak_ptr<Parking>& weak;
    ~Release() {
      if (auto p = weak.lock()) p->release();
    }
  } release{weak};
  // Not held strongly from this frame: the frame is what the parking keeps alive.
  auto waiting = wait_owned(sources, [&weak](std::function<void()> at_deadline) {
    if (auto p = weak.lock()) p->hold(std::move(at_deadline));
  });
  co_return co_await std::move(waiting);
}

asio::awaitable<void> wait_ready(ReadyNotifier& n) {
  const std::array<ReadyNotifier*, 1> one{&n};
  auto waiting = wait_any(one);
  (void)co_await std::move(waiting);
}

}  // namespace support
