// serve_http: the connection loop instantiated for plain TCP streams.
#include "server_net/http_server_impl.h"

namespace server {

using namespace http_detail;

asio::awaitable<support::Status> serve_http(TcpListener listener, std::shared_ptr<const Router> router,
                                            HttpServerOptions options) {
  // GCC 12 destroys a lambda or braced temporary inside a co_await expression twice; name it.
  OnSocket on_socket = [router, options](tcp::socket socket, std::optional<PeerAddress> peer, BookedConnection conn) {
    auto ex = socket.get_executor();
    spawn_logged(ex, http_connection(beast::tcp_stream(std::move(socket)), router, std::move(peer), false, options,
                                     std::move(conn)));
  };
  co_return co_await serve_accepted(std::move(listener), options.book, std::move(on_socket));
}

}  // namespace server
