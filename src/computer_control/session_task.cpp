// The task of one outgoing session: a pinned TLS WebSocket client connection to a linked
// computer, its opening exchange, one reader and one writer while it stands, and a new attempt
// 2 s after every loss, until the task is aborted.
#include "computer_control/session_parts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "computer_control/pinned_tls.h"
#include "support/log.h"

namespace computer_control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTag = "[orbalune] ";

using Ws = websocket::stream<PinnedTlsStream>;

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

}  // namespace

struct SessionTask::Core {
  Core(asio::any_io_executor ex, StoredComputerLink l, std::shared_ptr<TextQueue> q,
       std::shared_ptr<std::atomic<bool>> c, std::shared_ptr<SessionOwner> o, SessionSettings s)
      : strand(asio::make_strand(ex)),
        link(std::move(l)),
        queue(std::move(q)),
        connected(std::move(c)),
        owner(std::move(o)),
        settings(s) {}

  asio::strand<asio::any_io_executor> strand;
  StoredComputerLink link;
  std::shared_ptr<TextQueue> queue;
  std::shared_ptr<std::atomic<bool>> connected;
  // Weak: the owner's table holds the task, and the task must not keep its owner alive.
  std::weak_ptr<SessionOwner> owner;
  SessionSettings settings;
  std::atomic<bool> aborted{false};
  asio::cancellation_signal cancel;  // used on the strand only

  asio::awaitable<void> run();
  asio::awaitable<bool> one_connection(const PinnedTlsConfig& config, const std::string& host_text,
                                       const asio::ip::tcp::endpoint& endpoint, const std::string& target);
};

namespace {

// Reads frames until the connection ends; hands text frames to the owner.
asio::awaitable<void> read_frames(Ws& ws, SessionTask::Core& core) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec || core.aborted) co_return;
    if (ws.got_text()) {
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      auto owner = core.owner.lock();
      if (!owner || !owner->handle_peer_text(core.link, text)) co_return;
    } else {
      buffer.consume(buffer.size());
    }
  }
}

// The displays request, or an empty text (refused by write_text) once the owner is gone.
std::string displays_request(SessionTask::Core& core) {
  auto owner = core.owner.lock();
  return owner ? owner->displays_request_text() : std::string();
}

asio::awaitable<bool> write_text(Ws& ws, std::string text) {
  if (text.empty()) co_return false;
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Sends the queued texts (pointer runs folded) and the displays request every interval.
asio::awaitable<void> write_frames(Ws& ws, SessionTask::Core& core) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  tick.expires_at(std::chrono::steady_clock::now());  // the first request at once
  for (;;) {
    auto event = co_await (core.queue->channel().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           tick.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (core.aborted) co_return;
    if (event.index() == 0) {
      auto [ec, text] = std::get<0>(std::move(event));
      if (ec) {
        // The queue closed: only the interval is left.
        auto [tec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (tec || core.aborted) co_return;
        tick.expires_at(tick.expiry() + core.settings.displays_interval);
        if (!co_await write_text(ws, displays_request(core))) co_return;
        continue;
      }
      auto [first, second] = latest_pointer_before_boundary(std::move(text), *core.queue);
      if (!co_await write_text(ws, std::move(first))) co_return;
      if (second && !co_await write_text(ws, std::move(*second))) co_return;
    } else {
      auto [tec] = std::get<1>(event);
      if (tec) co_return;
      tick.expires_at(std::chrono::steady_clock::now() + core.settings.displays_interval);
      if (!co_await write_text(ws, displays_request(core))) co_return;
    }
  }
}

}  // namespace

// One connection: connect, opening exchange, then reader beside writer until either ends.
// False when it could not be opened (already logged when that deserves a line).
asio::awaitable<bool> SessionTask::Core::one_connection(const PinnedTlsConfig& config, const std::string& host_text,
                                                        const asio::ip::tcp::endpoint& endpoint,
                                                        const std::string& target) {
  auto unavailable = [this](std::string_view why) {
    support::log_line(kTag, "computer link " + support::escape(link.name) + " unavailable: " + support::escape(why));
  };
  beast::tcp_stream tcp(strand);
  tcp.expires_after(settings.connect_limit);
  auto [cec] = co_await tcp.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (aborted) co_return false;
  if (cec) {
    unavailable("error trying to connect: " + describe(cec));
    co_return false;
  }
  Ws ws(pinned_stream(std::move(tcp), config));
  beast::get_lowest_layer(ws).expires_after(settings.connect_limit);
  auto shaken = co_await pinned_handshake(ws.next_layer());
  if (aborted) co_return false;
  if (!shaken) {
    unavailable(shaken.error());
    co_return false;
  }
  beast::get_lowest_layer(ws).expires_after(settings.connect_limit);
  auto [hec] = co_await ws.async_handshake(host_text + ":" + std::to_string(settings.port), target,
                                           asio::as_tuple(asio::use_awaitable));
  if (aborted) co_return false;
  if (hec) {
    unavailable("WebSocket handshake failed: " + describe(hec));
    co_return false;
  }
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.read_message_max(4u << 20);

  std::vector<std::string> opening;
  if (auto o = owner.lock()) opening = o->opening_texts();
  else co_return false;
  for (auto& text : opening) {
    if (!co_await write_text(ws, std::move(text)) || aborted) co_return true;
  }
  connected->store(true);
  co_await (read_frames(ws, *this) || write_frames(ws, *this));
  co_return true;
}

asio::awaitable<void> SessionTask::Core::run() {
  auto address = parse_ip_address(link.address);
  if (!address) co_return;  // an unusable stored address: silently never connects
  auto config = pinned_tls_config(link.fingerprint);
  if (!config) co_return;
  const std::string host = host_text(*address);
  const asio::ip::tcp::endpoint endpoint(*address, settings.port);
  // Built once; it carries the token and is never logged.
  const std::string target = "/ws?token=" + link.token;
  asio::steady_timer pause(strand);
  while (!aborted) {
    (void)co_await one_connection(*config, host, endpoint, target);
    if (aborted) co_return;
    if (auto o = owner.lock()) o->handle_session_end(link, *connected);
    else co_return;
    queue->drain();
    pause.expires_after(settings.reconnect_delay);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::shared_ptr<SessionTask> SessionTask::spawn(const asio::any_io_executor& ex, StoredComputerLink link,
                                                std::shared_ptr<TextQueue> queue,
                                                std::shared_ptr<std::atomic<bool>> connected,
                                                std::shared_ptr<SessionOwner> owner, SessionSettings settings) {
  auto core = std::make_shared<Core>(ex, std::move(link), std::move(queue), std::move(connected), std::move(owner),
                                     settings);
  // The frame keeps the core; the core's signal is emitted on the strand only.
  asio::post(core->strand, [core] {
    if (core->aborted) return;
    asio::co_spawn(core->strand, [core]() -> asio::awaitable<void> { co_await core->run(); },
                   asio::bind_cancellation_slot(core->cancel.slot(), [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       support::log_line(kTag, std::string("computer session failed: ") + support::escape(ex.what()));
                     }
                   }));
  });
  return std::make_shared<SessionTask>(core);
}

void SessionTask::abort() {
  if (core_->aborted.exchange(true)) return;
  asio::post(core_->strand, [core = core_] { core->cancel.emit(asio::cancellation_type::terminal); });
}

}  // namespace computer_control
