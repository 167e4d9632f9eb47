// The companion's HTTP/1.1 server: TCP listeners and the serving of a Router on them, plain or
// over TLS. Beast and Asio stay in the implementation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server_net/http_message.h"
#include "server_net/router.h"
#include "support/result.h"

namespace boost::asio::ssl {
class context;
}

namespace server {

class ConnectionBook;  // server_net/connection_book.h

// A bound, listening TCP socket. Copies share the socket.
class TcpListener {
 public:
  struct Impl;
  TcpListener() = default;

  // Binds "ip:port" or "[ipv6]:port" on the calling coroutine's executor (address reuse on,
  // as usual for listeners). The error is the system's sentence ("Address already in use").
  static boost::asio::awaitable<support::Result<TcpListener>> bind(std::string addr);
  // The same for an IP literal and a port.
  static boost::asio::awaitable<support::Result<TcpListener>> bind(PeerAddress addr);

  // The bound address; fails once the socket is closed.
  support::Result<PeerAddress> local_address() const;
  // Stops accepting; a serve loop on it ends without an error.
  void close();
  bool is_open() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Parses "ip:port" or "[ipv6]:port" (IP literals only).
support::Result<PeerAddress> parse_socket_address(std::string_view text);

// How the server treats its connections.
struct HttpServerOptions {
  // How long a request head may take to arrive in full, counted from the connection's
  // serving (after the TLS handshake) or from the previous response; the connection is closed
  // when it runs out. WebSocket sessions keep their own timeouts once upgraded.
  std::chrono::milliseconds request_head_timeout = std::chrono::seconds(30);
  // A request body must keep coming: no longer than this without a byte, and all of it within
  // request_body_timeout of its head; else the request is answered 408 and the connection
  // closed.
  std::chrono::milliseconds request_body_gap_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds request_body_timeout = std::chrono::seconds(60);
  // How long writing an answer may go without a byte taken by the peer; then the connection is
  // closed.
  std::chrono::milliseconds write_stall_timeout = std::chrono::seconds(30);
  // Requests answered on one kept-alive connection; the last answer closes it.
  std::size_t max_requests_per_connection = 100;
  // TLS only: how long the handshake may take; a handshake that does not finish in time is
  // dropped.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // The book of connections with its caps; listeners of one run share it. Null: the server
  // keeps its own with the default caps.
  std::shared_ptr<ConnectionBook> book;
};

// Serves `router` on `listener` until the listener is closed (ends with success), accepting
// fails for good (ends with the error), or the coroutine is cancelled. Each connection runs
// as its own task and outlives the loop.
boost::asio::awaitable<support::Status> serve_http(TcpListener listener, std::shared_ptr<const Router> router,
                                                   HttpServerOptions options = {});

// The same over TLS with `context`.
boost::asio::awaitable<support::Status> serve_https(TcpListener listener, std::shared_ptr<const Router> router,
                                                    std::shared_ptr<boost::asio::ssl::context> context,
                                                    HttpServerOptions options = {});
// The same with the default head timeout and `handshake_timeout`.
inline boost::asio::awaitable<support::Status> serve_https(TcpListener listener, std::shared_ptr<const Router> router,
                                                           std::shared_ptr<boost::asio::ssl::context> context,
                                                           std::chrono::milliseconds handshake_timeout) {
  HttpServerOptions options;
  options.handshake_timeout = handshake_timeout;
  return serve_https(std::move(listener), std::move(router), std::move(context), options);
}

// Limits of one request's head.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

}  // namespace server
