#include "support/async_wait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdint>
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

}  // namespace

asio::awaitable<WaitEnd> wait_any(std::span<ReadyNotifier* const> sources,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Both live in this frame until the wait is over: the initiation below only refers to them
  // while it runs, and no completion can resume the coroutine before it has returned.
  Registrations regs;
  // Without a deadline the timer waits for ever: its wait is what owns the pending operation.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline.value_or(std::chrono::steady_clock::time_point::max()));
  const bool has_deadline = deadline.has_value();

  auto init = [sources, &regs, &timer, has_deadline](auto handler) {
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
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec, end]() mutable { std::move(h)(ec, end); });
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

    // Only the timer's wait owns the operation (and with it the suspended coroutine). The
    // sources and the cancellation slot reach it weakly: they may outlive a runtime that is
    // dropped, and owning the handler from there would keep the coroutine, and whatever its
    // frame would release, alive for ever.
    auto complete_weakly = [weak = std::weak_ptr<Op>(op), complete_op](boost::system::error_code ec, WaitEnd end) {
      if (auto strong = weak.lock()) complete_op(*strong, ec, end);
    };
    timer.async_wait([complete, has_deadline](boost::system::error_code ec) {
      if (!ec && has_deadline) complete({}, WaitEnd::deadline);
    });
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
  const WaitEnd end = co_await std::move(waiting);
  timer.cancel();
  co_return end;
}

asio::awaitable<void> wait_ready(ReadyNotifier& n) {
  const std::array<ReadyNotifier*, 1> one{&n};
  auto waiting = wait_any(one);
  (void)co_await std::move(waiting);
}

}  // namespace support
