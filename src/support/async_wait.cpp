#include "support/async_wait.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace support {

namespace asio = boost::asio;

boost::asio::awaitable<void> wait_ready(ReadyNotifier& n) {
  auto init = [&n](auto handler) {
    using Handler = decltype(handler);
    struct Op {
      std::mutex mutex;
      std::optional<Handler> handler;
      std::atomic<std::uint64_t> id{0};
    };
    auto op = std::make_shared<Op>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->handler.emplace(std::move(handler));

    auto complete = [op](boost::system::error_code ec) {
      std::optional<Handler> h;
      {
        std::lock_guard lock(op->mutex);
        if (!op->handler) return;
        h.emplace(std::move(*op->handler));
        op->handler.reset();
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h = std::move(*h), ec]() mutable { std::move(h)(ec); });
    };

    auto id = n.notify_when_ready([complete] { complete({}); });
    if (id == 0) {
      complete({});
      return;
    }
    op->id.store(id);
    if (slot.is_connected()) {
      slot.assign([op, &n, complete](asio::cancellation_type) {
        if (n.cancel_notify(op->id.load())) complete(asio::error::operation_aborted);
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(init,
                                                                                                 asio::use_awaitable);
}

}  // namespace support
