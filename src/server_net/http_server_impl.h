// Private to server_net: the connection loop of the HTTP server as a template over the stream
// (plain or TLS). Only http_server*.cpp include this; each stream type is instantiated in its
// own unit (http_server_plain.cpp, http_server_tls.cpp) to keep their compilation apart.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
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
#include "server_net/waiting_connections.h"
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

// How the book of waiting connections closes one: on the connection's strand, whichever
// socket carries the connection at that moment (it moves from the accept loop into its task),
// and only if the wait it was asked for is still the connection's current one.
class SocketHook {
 public:
  explicit SocketHook(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  // The rest runs on the strand only.
  void attach(tcp::socket& s) { socket_ = &s; }
  void detach(tcp::socket& s) {
    if (socket_ == &s) socket_ = nullptr;
  }
  std::uint64_t next_wait() { return ++wait_; }
  void ended_wait() { ++wait_; }
  // Closes the socket from any thread when wait number `wait` still lasts.
  static void close_from_any_thread(const std::shared_ptr<SocketHook>& hook, std::uint64_t wait) {
    asio::post(hook->strand_, [hook, wait] {
      if (hook->wait_ != wait) return;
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
  std::uint64_t wait_ = 0;
  bool closed_ = false;
};

// A connection's place in the book of waiting connections.
class Waiting {
 public:
  Waiting(std::shared_ptr<WaitingConnections> book, asio::any_io_executor strand, std::string peer_ip)
      : book_(std::move(book)), hook_(std::make_shared<SocketHook>(std::move(strand))), peer_ip_(std::move(peer_ip)) {}
  // Starts waiting for a request; false when a cap refuses it (then the connection is to be
  // closed). On the connection's strand, or before its task starts.
  bool begin() {
    auto hook = hook_;
    const std::uint64_t wait = hook->next_wait();
    wait_ = book_->begin(peer_ip_, [hook, wait] { SocketHook::close_from_any_thread(hook, wait); });
    return wait_ != nullptr;
  }
  // The request is in.
  void end() {
    if (!wait_) return;
    wait_.reset();
    hook_->ended_wait();
  }
  SocketHook& hook() { return *hook_; }

 private:
  std::shared_ptr<WaitingConnections> book_;
  std::shared_ptr<SocketHook> hook_;
  std::string peer_ip_;
  std::unique_ptr<WaitingConnections::Wait> wait_;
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

using OnSocket = std::function<void(tcp::socket, std::optional<PeerAddress>, Waiting)>;
// Accepts on `listener` (on its strand) and hands each socket, already waiting in `waiting`,
// to `on_socket`, until the listener is closed (success), accepting fails for good (the
// error) or the caller is cancelled. A socket over the book's caps is closed at once.
asio::awaitable<support::Status> serve_accepted(TcpListener listener, std::shared_ptr<WaitingConnections> waiting,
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

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, HttpResponse&& res, unsigned version, bool keep_alive) {
  auto out = to_beast(std::move(res), version, keep_alive);
  auto [ec, n] = co_await http::async_write(stream, out, as_tuple(use_awaitable));
  co_return !ec;
}

// Reads until `buffer` starts with a whole request head; its size. Errors: end_of_stream when
// the peer ended before sending anything, header_limit when no head ends within kHeaderLimit
// bytes, else the stream's error (a timeout, a head cut short).
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_head(Stream& stream, beast::flat_buffer& buffer) {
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

// One connection: requests one after another until the peer closes, a request asks to
// close, the body is refused, the connection is upgraded, or a request head does not arrive
// in full within `head_timeout` (counted from the start of the connection's serving, or from
// the previous response); then the connection is closed. Until each request is in, the
// connection waits in `waiting` (it already does for the first); a cap that refuses the wait
// for the next request closes it.
template <class Stream>
asio::awaitable<void> http_connection(Stream stream, std::shared_ptr<const Router> router,
                                      std::optional<PeerAddress> peer, bool tls, std::chrono::milliseconds head_timeout,
                                      Waiting waiting) {
  HookedSocket hooked(waiting.hook(), beast::get_lowest_layer(stream).socket());
  if (waiting.hook().closed()) co_return;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && !waiting.begin()) {
      co_await finish_stream(stream);
      co_return;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    // On expiry the stream closes its socket and the read ends with a timeout.
    beast::get_lowest_layer(stream).expires_after(head_timeout);
    auto [ec, head_size] = co_await read_head(stream, buffer);
    beast::get_lowest_layer(stream).expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_response(stream, HttpResponse::bare(431), 11, false);
        co_await finish_stream(stream);
      } else if (ec == http::error::end_of_stream) {
        co_await finish_stream(stream);
      }
      co_return;
    }
    if (!parse_head(buffer, head_size, parser)) {
      co_await write_response(stream, HttpResponse::bare(400), 11, false);
      co_await finish_stream(stream);
      co_return;
    }
    auto& head = parser.get();
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    bool has_body = !parser.is_done();

    HttpRequest req = head_of(head, peer, tls);
    RouteDecision decision = router->prepare(req);
    if (!decision.route) {
      waiting.end();
      // A refused request's body is not read; the connection cannot be reused after it.
      bool keep = keep_alive && !has_body;
      bool wrote = co_await write_response(stream, std::move(*decision.refusal), version, keep);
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
        auto [wec, wn] = co_await http::async_write(stream, cont, as_tuple(use_awaitable));
        if (wec) co_return;
      }
      parser.body_limit(decision.body_limit);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
      if (bec == http::error::body_limit) {
        co_await write_response(stream, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"),
                                version, false);
        co_await finish_stream(stream);
        co_return;
      }
      if (bec) co_return;
      req.body = std::move(parser.get().body());
    }
    waiting.end();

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
        auto upgrade = std::move(res.upgrade);
        co_await run_websocket(std::move(stream), parser.get(), std::move(upgrade), peer, tls);
        co_return;
      }
    }
    if (!co_await write_response(stream, std::move(res), version, keep_alive)) co_return;
    if (!keep_alive) {
      co_await finish_stream(stream);
      co_return;
    }
  }
}

}  // namespace http_detail
}  // namespace server
