#include "server_net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server_net/http_policy.h"
#include "server_net/ws_socket_impl.h"
#include "support/log.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

// The acceptor lives on its own strand: the accept loop runs there and close() is posted
// there, so closing never races an accept being started.
struct TcpListener::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), acceptor(asio::any_io_executor(strand)) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
};

namespace {

constexpr const char* kTag = "[brisquell] ";

// Keepalive probes on accepted sockets, so a peer that vanished (phone out of range, cable
// pulled off a hub) is noticed and its session ends: first probe after 30 s of silence,
// then every 10 s, given up after 3 unanswered probes.
void enable_keepalive(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = s.native_handle();
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::optional<PeerAddress> peer_of(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return PeerAddress{ep.address().to_string(), ep.port()};
}

HttpRequest head_of(const http::request<http::string_body>& r, const std::optional<PeerAddress>& peer, bool tls) {
  HttpRequest req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  for (const auto& f : r) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer = peer;
  req.tls = tls;
  split_target(req);
  return req;
}

http::response<http::string_body> to_beast(HttpResponse&& res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

template <class Stream>
void shutdown_stream(Stream& s) {
  boost::system::error_code ec;
  beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ec);
}

template <class Stream>
asio::awaitable<void> shutdown_tls(Stream& s) {
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(5));
  co_await s.async_shutdown(as_tuple(use_awaitable));
  boost::system::error_code ec;
  beast::get_lowest_layer(s).socket().close(ec);
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, HttpResponse&& res, unsigned version, bool keep_alive) {
  auto out = to_beast(std::move(res), version, keep_alive);
  auto [ec, n] = co_await http::async_write(stream, out, as_tuple(use_awaitable));
  co_return !ec;
}

// One connection: requests one after another until the peer closes, a request asks to
// close, the body is refused, or the connection is upgraded.
template <class Stream>
asio::awaitable<void> http_connection(Stream stream, std::shared_ptr<const Router> router,
                                      std::optional<PeerAddress> peer, bool tls) {
  beast::flat_buffer buffer;
  auto finish = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      shutdown_stream(stream);
      co_return;
    } else {
      co_await shutdown_tls(stream);
    }
  };

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_response(stream, HttpResponse::bare(431), 11, false);
        co_await finish();
      } else if (ec == http::error::end_of_stream) {
        co_await finish();
      }
      co_return;
    }
    auto& head = parser.get();
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    bool has_body = !parser.is_done();

    HttpRequest req = head_of(head, peer, tls);
    RouteDecision decision = router->prepare(req);
    if (!decision.route) {
      // A refused request's body is not read; the connection cannot be reused after it.
      bool keep = keep_alive && !has_body;
      bool wrote = co_await write_response(stream, std::move(*decision.refusal), version, keep);
      if (!wrote) co_return;
      if (!keep) {
        co_await finish();
        co_return;
      }
      continue;
    }

    if (has_body) {
      if (auto expect = head[http::field::expect]; iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [wec, wn] = co_await http::async_write(stream, cont, as_tuple(use_awaitable));
        if (wec) co_return;
      }
      parser.body_limit(decision.body_limit);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
      if (bec == http::error::body_limit) {
        co_await write_response(stream, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"),
                                version, false);
        co_await finish();
        co_return;
      }
      if (bec) co_return;
      req.body = std::move(parser.get().body());
    }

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
      co_await finish();
      co_return;
    }
  }
}

void spawn_logged(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      support::log_line(kTag, std::string("connection task failed: ") + support::escape(ex.what()));
    } catch (...) {
    }
  });
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::interrupted || ec == asio::error::try_again;
}

// Runs on the listener's strand. The acceptor is closed when the loop ends, for whatever reason.
template <class OnSocket>
asio::awaitable<support::Status> accept_loop(std::shared_ptr<TcpListener::Impl> impl, OnSocket on_socket) {
  struct CloseAtEnd {
    std::shared_ptr<TcpListener::Impl> impl;
    ~CloseAtEnd() {
      boost::system::error_code ec;
      impl->acceptor.close(ec);
    }
  } close_at_end{impl};
  for (;;) {
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(asio::any_io_executor(asio::make_strand(impl->acceptor.get_executor())),
                                            as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return support::ok();
      if (transient_accept_error(ec)) {
        if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
          support::log_line(kTag, "accept failed: " + ec.message() + "; retrying in 1 second");
          asio::steady_timer t(impl->acceptor.get_executor(), std::chrono::seconds(1));
          auto [tec] = co_await t.async_wait(as_tuple(use_awaitable));
          if (tec) co_return support::ok();
        }
        continue;
      }
      co_return support::fail(ec.message());
    }
    enable_keepalive(socket);
    auto peer = peer_of(socket);
    on_socket(std::move(socket), std::move(peer));
  }
}

}  // namespace

support::Result<PeerAddress> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return support::fail("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return support::fail("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return support::fail("invalid socket address syntax");
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec || (text.starts_with("[") != addr.is_v6())) return support::fail("invalid socket address syntax");
  if (port.empty() || port.size() > 5) return support::fail("invalid socket address syntax");
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return support::fail("invalid socket address syntax");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return support::fail("invalid socket address syntax");
  return PeerAddress{addr.to_string(), static_cast<std::uint16_t>(value)};
}

asio::awaitable<support::Result<TcpListener>> TcpListener::bind(std::string addr) {
  auto parsed = parse_socket_address(addr);
  if (!parsed) co_return support::fail(parsed.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  tcp::endpoint ep(asio::ip::make_address(parsed->ip), parsed->port);
  boost::system::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec) co_return support::fail(ec.message());
  TcpListener l;
  l.impl_ = std::move(impl);
  co_return l;
}

support::Result<PeerAddress> TcpListener::local_address() const {
  if (!impl_) return support::fail("listener is not bound");
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return support::fail(ec.message());
  return PeerAddress{ep.address().to_string(), ep.port()};
}

void TcpListener::close() {
  if (!impl_) return;
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

bool TcpListener::is_open() const { return impl_ && impl_->acceptor.is_open(); }

asio::awaitable<support::Status> serve_http(TcpListener listener, std::shared_ptr<const Router> router) {
  // GCC 12 destroys a lambda or braced temporary inside a co_await expression twice; name it.
  auto on_socket = [router](tcp::socket socket, std::optional<PeerAddress> peer) {
    auto ex = socket.get_executor();
    spawn_logged(ex, http_connection(beast::tcp_stream(std::move(socket)), router, std::move(peer), false));
  };
  auto impl = listener.impl();
  if (!impl) co_return support::fail("listener is not bound");
  // Built in its own statements: GCC 12 destroys temporaries inside a co_await expression twice.
  auto loop = accept_loop(impl, std::move(on_socket));
  auto accepting = asio::co_spawn(impl->strand, std::move(loop), use_awaitable);
  co_return co_await std::move(accepting);
}

asio::awaitable<support::Status> serve_https(TcpListener listener, std::shared_ptr<const Router> router,
                                             std::shared_ptr<asio::ssl::context> context,
                                             std::chrono::milliseconds handshake_timeout) {
  auto on_socket = [router, context, handshake_timeout](tcp::socket socket, std::optional<PeerAddress> peer) {
        auto ex = socket.get_executor();
        auto task = [](tcp::socket socket, std::shared_ptr<const Router> router,
                       std::shared_ptr<asio::ssl::context> context, std::optional<PeerAddress> peer,
                       std::chrono::milliseconds timeout) -> asio::awaitable<void> {
          beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
          beast::get_lowest_layer(stream).expires_after(timeout);
          auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
          if (ec) co_return;  // dropped: failed or too slow
          beast::get_lowest_layer(stream).expires_never();
          co_await http_connection(std::move(stream), router, std::move(peer), true);
        };
        spawn_logged(ex, task(std::move(socket), router, context, std::move(peer), handshake_timeout));
  };
  auto impl = listener.impl();
  if (!impl) co_return support::fail("listener is not bound");
  // Built in its own statements: GCC 12 destroys temporaries inside a co_await expression twice.
  auto loop = accept_loop(impl, std::move(on_socket));
  auto accepting = asio::co_spawn(impl->strand, std::move(loop), use_awaitable);
  co_return co_await std::move(accepting);
}

}  // namespace server
