// The connection worker: one task that keeps a WebSocket connection to OBS. A connection has
// one reader for its whole life, which hands every frame to an inbox; the worker waits on the
// inbox and the command queue together and is the connection's only writer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>

#include "obs/protocol.h"
#include "server/state.h"
#include "support/async_wait.h"

namespace obs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// One frame as the reader saw it; `end` closes the list (a close frame, the end of the
// stream or a read error).
struct Frame {
  enum class Kind { text, binary, ping, pong, end };
  Kind kind = Kind::end;
  std::string data;
};

// Frames from the reader to the worker, in order.
using Inbox = ReadyDeque<Frame>;

using Stream = websocket::stream<beast::tcp_stream>;

struct Connection {
  explicit Connection(asio::any_io_executor ex) : ws(std::move(ex)) {}
  Stream ws;
  Inbox inbox;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Closes the socket when the worker lets go of a connection in any way (also when the run
// cancels it), so that the reader ends.
struct SocketCloser {
  ConnectionPtr conn;
  explicit SocketCloser(ConnectionPtr c) : conn(std::move(c)) {}
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;
  ~SocketCloser() { close_now(); }
  void close_now() {
    if (!conn) return;
    beast::error_code ignored;
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    conn.reset();
  }
};

asio::awaitable<void> read_frames(ConnectionPtr conn) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn->ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) {
      conn->inbox.push(Frame{});
      co_return;
    }
    Frame f{conn->ws.got_text() ? Frame::Kind::text : Frame::Kind::binary, beast::buffers_to_string(buffer.data())};
    conn->inbox.push(std::move(f));
  }
}

// "ws://{host}:{port}" must be a WebSocket address: a host name, an IPv4 address or an IPv6
// address in brackets, with nothing a URL would read as a path, query, user or port.
std::optional<std::string> dial_host(const std::string& host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    std::string inner = host.substr(1, host.size() - 2);
    for (char c : inner)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
    return inner;
  }
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '/': case '?': case '#': case '@': case ':': case '\\': case '[': case ']': case '<': case '>':
      case '^': case '|': case '%':
        return std::nullopt;
      default:
        break;
    }
  }
  return host;
}

// Opens the WebSocket connection: plain TCP, no subprotocol. The upgrade is bounded by the
// handshake limit; connecting is not bounded here.
asio::awaitable<ConnectionPtr> open_connection(const ObsConfig& config, const WorkerTimings& timings) {
  auto host = dial_host(config.host);
  if (!host) co_return nullptr;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(*host, std::to_string(config.port), as_tuple(use_awaitable));
  if (rec) co_return nullptr;
  auto conn = std::make_shared<Connection>(ex);
  auto [cec, ep] = co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, as_tuple(use_awaitable));
  if (cec) co_return nullptr;
  beast::error_code ignored;
  beast::get_lowest_layer(conn->ws).socket().set_option(tcp::no_delay(true), ignored);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timings.handshake_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  conn->ws.set_option(limits);
  conn->ws.text(true);
  auto [hec] = co_await conn->ws.async_handshake(config.host + ":" + std::to_string(config.port), "/",
                                                 as_tuple(use_awaitable));
  if (hec) {
    beast::get_lowest_layer(conn->ws).socket().close(ignored);
    co_return nullptr;
  }
  // Pings and pongs count as frames of their own (a Hello must be the first frame).
  conn->ws.control_callback([inbox = &conn->inbox](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) inbox->push(Frame{Frame::Kind::ping, {}});
    if (kind == websocket::frame_type::pong) inbox->push(Frame{Frame::Kind::pong, {}});
  });
  co_spawn(ex, read_frames(conn), asio::detached);
  co_return conn;
}

// Sends a close frame without waiting for it, then lets the socket go: the reader ends with
// the close reply, or at the latest when the handshake limit has passed.
void close_connection(ConnectionPtr conn) {
  auto ex = conn->ws.get_executor();
  co_spawn(
      ex,
      [conn]() -> asio::awaitable<void> {
        SocketCloser closer{conn};
        (void)co_await conn->ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
      },
      asio::detached);
}

asio::awaitable<bool> send(Connection& conn, const std::string& text) {
  auto [ec, n] = co_await conn.ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
  co_return !ec;
}

// The next frame, or none when `limit` passes first.
asio::awaitable<std::optional<Frame>> next_frame(Connection& conn, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto f = conn.inbox.try_pop()) co_return f;
    std::array<support::ReadyNotifier*, 1> sources{&conn.inbox};
    if (co_await support::wait_any(sources, deadline) == support::WaitEnd::deadline) co_return conn.inbox.try_pop();
  }
}

enum class Handshake { identified, failed };

// Hello, Identify, Identified. A first frame that is not a Hello gets no Identify.
asio::awaitable<Handshake> handshake(Connection& conn, const ObsConfig& config, const WorkerTimings& timings) {
  auto hello_frame = co_await next_frame(conn, timings.handshake_limit);
  if (!hello_frame) co_return Handshake::failed;
  std::optional<Hello> hello;
  if (hello_frame->kind == Frame::Kind::text) hello = read_hello(hello_frame->data);
  if (hello && !co_await send(conn, identify_message(*hello, config.password))) co_return Handshake::failed;
  auto second = co_await next_frame(conn, timings.handshake_limit);
  if (second && second->kind == Frame::Kind::text && is_identified(second->data)) co_return Handshake::identified;
  co_return Handshake::failed;
}

// After a failed connection or handshake: the short wait, or less when a command arrives. The
// command is used up: a Reload replaces the settings, anything else is dropped.
asio::awaitable<void> short_wait(CommandQueue& queue, ObsConfig& config, const WorkerTimings& timings) {
  std::array<support::ReadyNotifier*, 1> sources{&queue};
  const auto end = co_await support::wait_any(sources, std::chrono::steady_clock::now() + timings.short_wait);
  if (end != support::WaitEnd::ready) co_return;
  if (auto command = queue.try_pop())
    if (auto* reload = std::get_if<Reload>(&*command)) config = std::move(reload->config);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

enum class LoopEnd { ended, reload };

// The identified connection until it ends: frames from OBS and queued commands, whichever
// comes first. A Reload stores its settings and ends the loop.
asio::awaitable<LoopEnd> main_loop(const server::CompanionState& state, Connection& conn, CommandQueue& queue,
                                   ObsConfig& config) {
  std::array<support::ReadyNotifier*, 2> sources{&conn.inbox, &queue};
  for (;;) {
    if (auto frame = conn.inbox.try_pop()) {
      if (frame->kind == Frame::Kind::end) co_return LoopEnd::ended;
      if (frame->kind != Frame::Kind::text) continue;
      MessageOutcome out = handle_obs_message(frame->data);
      if (out.change) update_obs(state, *out.change);
      if (out.reply) (void)co_await send(conn, *out.reply);
      continue;
    }
    if (auto command = queue.try_pop()) {
      if (auto* reload = std::get_if<Reload>(&*command)) {
        config = std::move(reload->config);
        co_return LoopEnd::reload;
      }
      if (auto request = command_request(*command)) (void)co_await send(conn, *request);
      continue;
    }
    co_await support::wait_any(sources);
  }
}

ObsChange change(ObsChange::Kind kind) { return ObsChange{kind, {}, false}; }

}  // namespace

asio::awaitable<void> run_obs_worker(server::CompanionState state, std::shared_ptr<CommandQueue> queue,
                                     WorkerTimings timings) {
  ObsConfig config = load_config();
  for (;;) {
    update_obs(state, change(ObsChange::Kind::attempt));
    ConnectionPtr conn = co_await open_connection(config, timings);
    if (!conn) {
      co_await short_wait(*queue, config, timings);
      continue;
    }
    SocketCloser closer{conn};
    if (co_await handshake(*conn, config, timings) != Handshake::identified) {
      // Also when Identify could not be sent: a server that resets after its Hello is not
      // redialled in a tight loop.
      close_connection(std::exchange(closer.conn, nullptr));
      co_await short_wait(*queue, config, timings);
      continue;
    }
    update_obs(state, change(ObsChange::Kind::identified));
    (void)co_await send(*conn, init_record_request());
    (void)co_await send(*conn, init_stream_request());
    (void)co_await send(*conn, init_scene_request());
    if (co_await main_loop(state, *conn, *queue, config) == LoopEnd::reload)
      close_connection(std::exchange(closer.conn, nullptr));
    else
      closer.close_now();
    conn.reset();
    update_obs(state, change(ObsChange::Kind::ended));
    co_await sleep_for(timings.reconnect_wait);
  }
}

}  // namespace obs
