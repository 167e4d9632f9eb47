// Who owns one TCP socket of this machine's network namespace, asked of the kernel for exactly
// that socket: one NETLINK_SOCK_DIAG inet_diag request naming both ends of the connection
// (never a dump of the socket table), answered with the socket's uid. The frame server asks it
// for the socket of each reader that connects, so the answer costs the same however many
// sockets the machine holds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/result.h"

namespace virtual_camera {

// The two ends of a TCP connection as seen from the socket asked about: IPv4 addresses and
// ports in host byte order.
struct TcpSocketEnds {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
};

// "a.b.c.d:port -> a.b.c.d:port", the socket's own end first.
std::string describe(const TcpSocketEnds& ends);

// The request: a netlink message of type SOCK_DIAG_BY_FAMILY, flags NLM_F_REQUEST alone (no
// dump), an inet_diag_req_v2 for AF_INET/TCP with both addresses and ports and no cookie.
std::vector<std::uint8_t> socket_owner_request(const TcpSocketEnds& ends, std::uint32_t sequence);

// The uid from the kernel's answer to that request. Fails for an error answer (an unknown
// connection is "no TCP socket <ends>"), for an answer about another socket or another
// request, and for a socket that no process holds any more (closed by its owner, so it has no
// owner to tell).
support::Result<uid_t> socket_owner_from_reply(std::span<const std::uint8_t> reply, const TcpSocketEnds& ends,
                                               std::uint32_t sequence);

// Sends the request on a netlink socket of its own and waits for the answer without blocking
// the thread (the kernel answers at once). Honours the coroutine's cancellation.
boost::asio::awaitable<support::Result<uid_t>> tcp_socket_owner(TcpSocketEnds ends);

}  // namespace virtual_camera
