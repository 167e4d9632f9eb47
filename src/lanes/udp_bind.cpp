#include "lanes/udp_bind.h"

#include <boost/asio/ip/address.hpp>

#include "server_net/http_server.h"

namespace lanes {

namespace asio = boost::asio;
using asio::ip::udp;

support::Result<udp::socket> bind_udp(const asio::any_io_executor& executor, std::string_view address) {
  auto parsed = server::parse_socket_address(address);
  if (!parsed) return support::fail(parsed.error());
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(parsed->ip, ec);
  if (ec) return support::fail(ec.message());
  udp::endpoint endpoint(ip, parsed->port);
  udp::socket socket(executor);
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return support::fail(ec.message());
  return socket;
}

}  // namespace lanes
