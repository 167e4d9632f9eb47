// serve_https: the TLS handshake and the connection loop instantiated for TLS streams.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "server_net/http_server_impl.h"

namespace server {

using namespace http_detail;

namespace {

asio::awaitable<void> tls_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                     std::shared_ptr<asio::ssl::context> context, std::optional<PeerAddress> peer,
                                     HttpServerOptions options, BookedConnection conn) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  {
    // The handshake is part of the wait for the first request.
    HookedSocket hooked(conn.hook(), beast::get_lowest_layer(stream).socket());
    if (conn.hook().closed()) co_return;
    beast::get_lowest_layer(stream).expires_after(options.handshake_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (ec) co_return;  // dropped: failed, too slow or let go
    beast::get_lowest_layer(stream).expires_never();
    conn.progress();
  }
  co_await http_connection(std::move(stream), router, std::move(peer), true, options, std::move(conn));
}

}  // namespace

asio::awaitable<support::Status> serve_https(TcpListener listener, std::shared_ptr<const Router> router,
                                             std::shared_ptr<asio::ssl::context> context, HttpServerOptions options) {
  // GCC 12 destroys a lambda or braced temporary inside a co_await expression twice; name it.
  OnSocket on_socket = [router, context, options](tcp::socket socket, std::optional<PeerAddress> peer,
                                                  BookedConnection conn) {
    auto ex = socket.get_executor();
    spawn_logged(ex, tls_connection(std::move(socket), router, context, std::move(peer), options, std::move(conn)));
  };
  co_return co_await serve_accepted(std::move(listener), options.book, std::move(on_socket));
}

}  // namespace server
