// The set-up tasks of the capture.
#include "computer_capture/tasks.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_wait.h"
#include "support/blocking_pool.h"
#include "support/log.h"

namespace computer_capture {

namespace asio = boost::asio;
using computer_control::FallbackChannel;

asio::awaitable<void> restore_on_fallback(std::shared_ptr<ComputerCapture> capture, FallbackChannel::Receiver requests) {
  for (;;) {
    auto r = co_await support::async_recv<computer_control::FallbackRequest>(requests);
    switch (r.status) {
      case FallbackChannel::Status::Closed: co_return;
      case FallbackChannel::Status::Lagged: capture->restore_local(); break;
      case FallbackChannel::Status::Value:
        if (r.item->computer_id)
          capture->restore_local_if_disconnected(*r.item->computer_id);
        else
          capture->restore_local();
        break;
      case FallbackChannel::Status::Empty: break;
    }
  }
}

asio::awaitable<void> automatic_cursor_sharing(std::shared_ptr<computer_control::ComputerConnections> connections,
                                               std::shared_ptr<ComputerCapture> capture,
                                               std::shared_ptr<support::BlockingPool> blocking,
                                               std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool already_tried = false;
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    bool any = false;
    for (const auto& [id, connected] : connections->status()) any = any || connected;
    if (!any) {
      already_tried = false;
      continue;
    }
    if (already_tried) continue;
    auto work = [capture] { return capture->start_automatically(); };
    auto started = co_await support::run_blocking(*blocking, work);
    if (!started)
      support::log_line("[orbalune] ", "automatic cursor sharing unavailable: " + support::escape(started.error()));
    else if (!*started)
      support::log_line("[orbalune] ", "automatic cursor sharing unavailable: " + support::escape(started->error()));
    already_tried = true;
  }
}

}  // namespace computer_capture
