// Private to server_net: the connection loop of the HTTP server as a template over the stream
// (plain or TLS). Only http_server*.cpp include this; each stream type is instantiated in its
// own unit (http_server_plain.cpp, http_server_tls.cpp) to keep their compilation apart.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string_view>
#include <type_traits>

#include "server_net/http_policy.h"
#include "server_net/http_server.h"
#include "server_net/connection_book.h"
#include "server_net/ws_socket_impl.h"
#include "support/log.h"

namespace server {

// The acceptor lives on its own strand: the accept loop runs there and close() is posted
// there, so closing never races an accept being started. Each accepted connection gets a strand
// of its own on the executor beneath: its handlers pass through that strand alone, not the
// listener's as well (which would also queue every connection behind every other).
struct TcpListener::Impl {
  explicit Impl(boost::asio::any_io_executor ex)
      : strand(boost::asio::make_strand(ex)), acceptor(boost::asio::any_io_executor(strand)), base(ex) {}
  boost::asio::any_io_executor connection_strand() const { return support::new_strand_beneath(base); }
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::any_io_executor base;
};

namespace http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

inline constexpr const char* kTag = "[brisquell] ";

// Defined in http_server.cpp, shared by both stream types.
HttpRequest head_of(const http::request<http::string_body>& r, const std::optional<PeerAddress>& peer, bool tls);
http::response<http::string_body> to_beast(HttpResponse&& res, unsigned version, bool keep_alive);
void spawn_logged(asio::any_io_executor ex, asio::awaitable<void> task);

// How the book closes a connection: on the connection's strand, whichever socket carries the
// connection at that moment (it moves from the accept loop into its task, and into the TLS
// stream), whatever the connection is doing.
class SocketHook {
 public:
  explicit SocketHook(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  // The rest runs on the strand only.
  void attach(tcp::socket& s) { socket_ = &s; }
  void detach(tcp::socket& s) {
    if (socket_ == &s) socket_ = nullptr;
  }
  // Closes the socket from any thread.
  static void close_from_any_thread(const std::shared_ptr<SocketHook>& hook) {
    asio::post(hook->strand_, [hook] {
      hook->closed_ = true;
      if (hook->socket_) {
        boost::system::error_code ec;
        hook->socket_->shutdown(tcp::socket::shutdown_both, ec);
        hook->socket_->close(ec);
      }
    });
  }
  bool closed() const { return closed_; }

 private:
  asio::any_io_executor strand_;
  tcp::socket* socket_ = nullptr;
  bool closed_ = false;
};

// A connection's entry in the book, with the hook through which the book closes it.
class BookedConnection {
 public:
  // Enters a connection accepted on `strand`; nullopt when the peer's share of waiting
  // connections is full (then the connection is to be closed at once).
  static std::optional<BookedConnection> enter(ConnectionBook& book, asio::any_io_executor strand,
                                               std::string_view peer_ip) {
    auto hook = std::make_shared<SocketHook>(std::move(strand));
    auto entry = book.enter(peer_ip, [hook] { SocketHook::close_from_any_thread(hook); });
    if (!entry) return std::nullopt;
    return BookedConnection(std::move(hook), std::move(entry));
  }
  // Waits for the next request; false when the connection is to be closed.
  bool wait() { return entry_ && entry_->wait(); }
  // The request is in.
  void stop_waiting() {
    if (entry_) entry_->stop_waiting();
  }
  void progress() {
    if (entry_) entry_->progress();
  }
  // Out of the book for good: the connection is a WebSocket session now.
  void leave() { entry_.reset(); }
  SocketHook& hook() { return *hook_; }

 private:
  BookedConnection(std::shared_ptr<SocketHook> hook, std::unique_ptr<ConnectionBook::Entry> entry)
      : hook_(std::move(hook)), entry_(std::move(entry)) {}
  std::shared_ptr<SocketHook> hook_;
  std::unique_ptr<ConnectionBook::Entry> entry_;
};

// Ties the hook to a stream's socket while the stream carries the connection.
struct HookedSocket {
  SocketHook& hook;
  tcp::socket& socket;
  HookedSocket(SocketHook& h, tcp::socket& s) : hook(h), socket(s) { hook.attach(socket); }
  HookedSocket(const HookedSocket&) = delete;
  HookedSocket& operator=(const HookedSocket&) = delete;
  ~HookedSocket() { hook.detach(socket); }
};

// Calls what it was set with when its time comes, unless it was cleared first. Its timer runs
// on the connection's strand, like the connection's coroutine, so ringing and clearing never
// race.
class Alarm {
 public:
  explicit Alarm(asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { clear(); }
  void set(std::chrono::steady_clock::time_point at, std::function<void()> ring) {
    State& s = *state_;
    const std::uint64_t armed = ++s.armed;
    s.ring = std::move(ring);
    s.rang = false;
    s.timer.expires_at(at);
    s.timer.async_wait([state = state_, armed](const boost::system::error_code& ec) {
      if (ec || state->armed != armed || !state->ring) return;
      state->rang = true;
      auto ring = std::move(state->ring);
      state->ring = nullptr;
      ring();
    });
  }
  void clear() {
    ++state_->armed;
    state_->ring = nullptr;
    state_->timer.cancel();
  }
  bool rang() const { return state_->rang; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::uint64_t armed = 0;
    bool rang = false;
    std::function<void()> ring;
  };
  std::shared_ptr<State> state_;
};

using OnSocket = std::function<void(tcp::socket, std::optional<PeerAddress>, BookedConnection)>;
// Accepts on `listener` (on its strand) and hands each socket, already in `book` and waiting
// for its first request, to `on_socket`, until the listener is closed (success), accepting
// fails for good (the error) or the caller is cancelled. A socket past its peer's share of
// waiting connections is closed at once.
asio::awaitable<support::Status> serve_accepted(TcpListener listener, std::shared_ptr<ConnectionBook> book,
                                                OnSocket on_socket);

inline std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

template <class Stream>
asio::awaitable<void> finish_stream(Stream& s) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
  } else {
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
    co_await s.async_shutdown(as_tuple(use_awaitable));
    beast::get_lowest_layer(s).socket().close(ec);
  }
}

// Writes `message` a piece at a time; each piece may take `stall` at most, so a peer that reads
// slowly is served while one that stopped reading loses the connection. False when the write
// failed or stalled (then the socket is closed).
template <class Stream, bool isRequest, class Body, class Fields>
asio::awaitable<bool> write_message(Stream& stream, http::message<isRequest, Body, Fields>& message,
                                    BookedConnection& conn, std::chrono::milliseconds stall) {
  http::serializer<isRequest, Body, Fields> serializer(message);
  auto& lowest = beast::get_lowest_layer(stream);
  bool ok = true;
  while (!serializer.is_done()) {
    lowest.expires_after(stall);
    auto [ec, n] = co_await http::async_write_some(stream, serializer, as_tuple(use_awaitable));
    if (ec) {
      ok = false;
      break;
    }
    if (n > 0) conn.progress();
  }
  lowest.expires_never();
  co_return ok;
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, HttpResponse&& res, unsigned version, bool keep_alive,
                                     BookedConnection& conn, std::chrono::milliseconds stall) {
  auto out = to_beast(std::move(res), version, keep_alive);
  co_return co_await write_message(stream, out, conn, stall);
}

// Reads until `buffer` starts with a whole request head; its size. Errors: end_of_stream when
// the peer ended before sending anything, header_limit when no head ends within kHeaderLimit
// bytes, else the stream's error (a timeout, a head cut short).
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                                             BookedConnection& conn) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Only the new bytes and the three before them can complete the blank line.
    std::size_t from = scanned > 3 ? scanned - 3 : 0;
    if (std::size_t end = request_head_end(have.substr(from)); end != std::string_view::npos) {
      end += from;
      if (end > kHeaderLimit) co_return std::pair{boost::system::error_code(http::error::header_limit), std::size_t{0}};
      co_return std::pair{boost::system::error_code{}, end};
    }
    scanned = have.size();
    if (have.size() >= kHeaderLimit) co_return std::pair{boost::system::error_code(http::error::header_limit), std::size_t{0}};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeaderLimit - have.size()), as_tuple(use_awaitable));
    buffer.commit(n);
    if (n > 0) conn.progress();
    if (ec) {
      if (ec == asio::error::eof && buffer.size() == 0)
        ec = http::error::end_of_stream;
      co_return std::pair{ec, std::size_t{0}};
    }
  }
}

// Parses the request head at the start of `buffer` (`size` bytes, complete) into `parser`
// and takes it off the buffer; what follows it stays for the body and the next request.
// Control bytes of its header lines are masked first. False when it is no HTTP/1 request.
inline bool parse_head(beast::flat_buffer& buffer, std::size_t size, http::request_parser<http::string_body>& parser) {
  mask_header_control_bytes(std::span(static_cast<char*>(buffer.data().data()), size));
  boost::system::error_code ec;
  std::size_t used = parser.put(asio::buffer(buffer.data().data(), size), ec);
  buffer.consume(used);
  return !ec && parser.is_header_done();
}

// Reads the rest of the request's body into `parser`, from what `buffer` holds and then the
// stream. The body must keep coming: a read that brings nothing for `options`'
// request_body_gap_timeout, or a body not in full within request_body_timeout, ends with
// asio::error::timed_out; the pending read is cancelled then, not the socket closed, so that
// the request can still be answered. Other errors: the parser's (body_limit, a malformed
// chunk) or the stream's.
template <class Stream>
asio::awaitable<boost::system::error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser,
                                                     BookedConnection& conn, const HttpServerOptions& options) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + options.request_body_timeout;
  auto& lowest = beast::get_lowest_layer(stream);
  Alarm alarm(stream.get_executor());
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        // A chunk line that will not end: refused like a head that will not.
        if (used == 0 && buffer.size() >= kHeaderLimit) co_return http::error::buffer_overflow;
      } else if (ec) {
        co_return ec;
      }
      if (!parser.is_done() && used > 0 && buffer.size() > 0) continue;
    }
    if (parser.is_done()) co_return boost::system::error_code{};
    alarm.set(std::min(clock::now() + options.request_body_gap_timeout, deadline), [&lowest] { lowest.cancel(); });
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), as_tuple(use_awaitable));
    alarm.clear();
    buffer.commit(n);
    if (n > 0) conn.progress();
    if (rec) {
      if (alarm.rang()) co_return asio::error::timed_out;
      if (rec == asio::error::eof) co_return http::error::partial_message;
      co_return rec;
    }
  }
}

// One connection: requests one after another until the peer closes, a request asks to
// close, the body is refused or too slow (408), the connection is upgraded, it has been
// answered `options.max_requests_per_connection` times, or a request head does not arrive in
// full within `options.request_head_timeout` (counted from the start of the connection's
// serving, or from the previous response); then the connection is closed. Answers that make no
// progress for `options.write_stall_timeout` close it too. Until each request is in, the
// connection waits in the book (it already does for the first); a cap that refuses the wait
// for the next request closes it, and so does the book whenever it makes room.
template <class Stream>
asio::awaitable<void> http_connection(Stream stream, std::shared_ptr<const Router> router,
                                      std::optional<PeerAddress> peer, bool tls, HttpServerOptions options,
                                      BookedConnection conn) {
  HookedSocket hooked(conn.hook(), beast::get_lowest_layer(stream).socket());
  if (conn.hook().closed()) co_return;
  const auto stall = options.write_stall_timeout;
  beast::flat_buffer buffer;
  for (std::size_t answered = 0;; ++answered) {
    if (answered > 0 && !conn.wait()) {
      co_await finish_stream(stream);
      co_return;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // On expiry the stream closes its socket and the read ends with a timeout.
    beast::get_lowest_layer(stream).expires_after(options.request_head_timeout);
    auto [ec, head_size] = co_await read_head(stream, buffer, conn);
    beast::get_lowest_layer(stream).expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_response(stream, HttpResponse::bare(431), 11, false, conn, stall);
        co_await finish_stream(stream);
      } else if (ec == http::error::end_of_stream) {
        co_await finish_stream(stream);
      }
      co_return;
    }
    if (!parse_head(buffer, head_size, parser)) {
      co_await write_response(stream, HttpResponse::bare(400), 11, false, conn, stall);
      co_await finish_stream(stream);
      co_return;
    }
    auto& head = parser.get();
    unsigned version = head.version();
    // The last answer a connection gets closes it.
    const bool last = answered + 1 >= options.max_requests_per_connection;
    bool keep_alive = head.keep_alive() && !last;
    bool has_body = !parser.is_done();

    HttpRequest req = head_of(head, peer, tls);
    RouteDecision decision = router->prepare(req);
    if (!decision.route) {
      conn.stop_waiting();
      // A refused request's body is not read; the connection cannot be reused after it.
      bool keep = keep_alive && !has_body;
      bool wrote = co_await write_response(stream, std::move(*decision.refusal), version, keep, conn, stall);
      if (!wrote) co_return;
      if (!keep) {
        co_await finish_stream(stream);
        co_return;
      }
      continue;
    }

    if (has_body) {
      if (auto expect = head[http::field::expect]; iequals(view(expect), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        if (!co_await write_message(stream, cont, conn, stall)) co_return;
      }
      parser.body_limit(decision.body_limit);
      auto bec = co_await read_body(stream, buffer, parser, conn, options);
      if (bec == http::error::body_limit) {
        co_await write_response(stream, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"),
                                version, false, conn, stall);
        co_await finish_stream(stream);
        co_return;
      }
      if (bec == asio::error::timed_out) {
        co_await write_response(stream, HttpResponse::bare(408), version, false, conn, stall);
        co_await finish_stream(stream);
        co_return;
      }
      if (bec) co_return;
      req.body = std::move(parser.get().body());
    }
    conn.stop_waiting();

    HttpResponse res;
    try {
      res = co_await router->finish(*decision.route, req);
    } catch (const std::exception& e) {
      support::log_line(kTag, "request handler failed for " + support::escape(req.path) + ": " + support::escape(e.what()));
      res = HttpResponse::bare(500);
    }

    if (res.upgrade) {
      if (!decision.route->websocket) {
        res = HttpResponse::bare(500);
      } else {
        // The session keeps its own timeouts and is no longer the book's.
        conn.leave();
        auto upgrade = std::move(res.upgrade);
        co_await run_websocket(std::move(stream), parser.get(), std::move(upgrade), peer, tls);
        co_return;
      }
    }
    if (!co_await write_response(stream, std::move(res), version, keep_alive, conn, stall)) co_return;
    if (!keep_alive) {
      co_await finish_stream(stream);
      co_return;
    }
  }
}

}  // namespace http_detail
}  // namespace server
