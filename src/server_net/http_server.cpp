#include "server_net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server_net/http_server_impl.h"

namespace server {

using namespace http_detail;

namespace {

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

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

namespace http_detail {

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

namespace {

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// The most connections taken off the listen queue at one turn of the accept loop.
constexpr int kAcceptBurst = 256;

// Runs on the listener's strand. The acceptor is closed when the loop ends, for whatever reason.
asio::awaitable<support::Status> accept_loop(std::shared_ptr<TcpListener::Impl> impl, std::shared_ptr<ConnectionBook> book,
                                             OnSocket on_socket) {
  struct CloseAtEnd {
    std::shared_ptr<TcpListener::Impl> impl;
    ~CloseAtEnd() {
      boost::system::error_code ec;
      impl->acceptor.close(ec);
    }
  } close_at_end{impl};
  std::optional<std::chrono::steady_clock::time_point> last_let_go_line;
  for (;;) {
    auto [ec, socket] =
        co_await impl->acceptor.async_accept(impl->connection_strand(), as_tuple(use_awaitable));
    // The connections that are there are taken at once, as many as there are (the acceptor
    // does not block): a phone behind a flood in the listen queue waits one turn of this loop,
    // not a turn for every connection ahead of it.
    for (int taken = 0;; ++taken) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return support::ok();
        // Out of descriptors: the connection that has made no progress longest makes room,
        // whatever it is doing, instead of every peer waiting for a second.
        if (out_of_descriptors(ec) && book->close_stalest()) {
          auto now = std::chrono::steady_clock::now();
          if (!last_let_go_line || now - *last_let_go_line >= std::chrono::seconds(1)) {
            last_let_go_line = now;
            support::log_line(kTag, "accept failed: " + ec.message() +
                                        "; closing the connections that made no progress longest");
          }
          // Let the closing happen before the next try.
          asio::steady_timer t(impl->acceptor.get_executor(), std::chrono::milliseconds(10));
          auto [tec] = co_await t.async_wait(as_tuple(use_awaitable));
          if (tec) co_return support::ok();
          break;
        }
        if (!transient_accept_error(ec)) co_return support::fail(ec.message());
        if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
          support::log_line(kTag, "accept failed: " + ec.message() + "; retrying in 1 second");
          asio::steady_timer t(impl->acceptor.get_executor(), std::chrono::seconds(1));
          auto [tec] = co_await t.async_wait(as_tuple(use_awaitable));
          if (tec) co_return support::ok();
          break;
        }
      } else {
        auto peer = peer_of(socket);
        auto conn = BookedConnection::enter(*book, socket.get_executor(), peer ? peer->ip : std::string());
        if (!conn) {
          // Past its peer's share of waiting connections: this, the newest, goes at once.
          boost::system::error_code cec;
          socket.close(cec);
        } else {
          enable_keepalive(socket);
          on_socket(std::move(socket), std::move(peer), std::move(*conn));
        }
      }
      if (taken + 1 >= kAcceptBurst) break;
      socket = tcp::socket(impl->connection_strand());
      impl->acceptor.accept(socket, ec);
    }
  }
}

}  // namespace

asio::awaitable<support::Status> serve_accepted(TcpListener listener, std::shared_ptr<ConnectionBook> book,
                                                OnSocket on_socket) {
  auto impl = listener.impl();
  if (!impl) co_return support::fail("listener is not bound");
  if (!book) book = ConnectionBook::create();
  // Built in its own statements: GCC 12 destroys temporaries inside a co_await expression twice.
  auto loop = accept_loop(impl, std::move(book), std::move(on_socket));
  auto accepting = asio::co_spawn(impl->strand, std::move(loop), use_awaitable);
  co_return co_await std::move(accepting);
}

}  // namespace http_detail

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
  co_return co_await bind(std::move(*parsed));
}

asio::awaitable<support::Result<TcpListener>> TcpListener::bind(PeerAddress addr) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(addr.ip, ec);
  if (ec) co_return support::fail("invalid socket address syntax");
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex);
  tcp::endpoint ep(ip, addr.port);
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

}  // namespace server
