#include "virtual_camera/socket_owner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace virtual_camera {

namespace asio = boost::asio;

namespace {

// The request as the kernel reads it: the netlink header, then the inet_diag request.
struct OwnerRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

std::string dotted(std::uint32_t address, std::uint16_t port) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + ":" + std::to_string(port);
}

bool names(const inet_diag_sockid& id, const TcpSocketEnds& ends) {
  return ntohs(id.idiag_sport) == ends.local_port && ntohs(id.idiag_dport) == ends.remote_port &&
         ntohl(id.idiag_src[0]) == ends.local_address && ntohl(id.idiag_dst[0]) == ends.remote_address;
}

std::string error_text(int error) {
  char buffer[128];
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

std::string describe(const TcpSocketEnds& ends) {
  return dotted(ends.local_address, ends.local_port) + " -> " + dotted(ends.remote_address, ends.remote_port);
}

std::vector<std::uint8_t> socket_owner_request(const TcpSocketEnds& ends, std::uint32_t sequence) {
  OwnerRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its ends
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(ends.local_port);
  request.body.id.idiag_dport = htons(ends.remote_port);
  request.body.id.idiag_src[0] = htonl(ends.local_address);
  request.body.id.idiag_dst[0] = htonl(ends.remote_address);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

namespace {

// What `reply` says about request `sequence`: nothing (an acknowledgement, another request's
// answer), the uid, or why there is none.
std::optional<support::Result<uid_t>> answer_in(std::span<const std::uint8_t> reply, const TcpSocketEnds& ends,
                                                std::uint32_t sequence) {
  // Copied out message by message: the bytes need not be aligned for the kernel's structures.
  std::size_t at = 0;
  while (reply.size() - at >= NLMSG_HDRLEN) {
    nlmsghdr header;
    std::memcpy(&header, reply.data() + at, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > reply.size() - at) break;
    const auto payload = reply.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), reply.size() - at);
    if (header.nlmsg_seq != sequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      if (payload.size() < sizeof error) return support::fail("the kernel's socket owner answer is cut short");
      std::memcpy(&error, payload.data(), sizeof error);
      if (error.error == 0) continue;  // an acknowledgement
      if (error.error == -ENOENT) return support::fail("no TCP socket " + describe(ends));
      return support::fail("the socket owner query for " + describe(ends) + " failed: " + error_text(-error.error));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg message;
    if (payload.size() < sizeof message) return support::fail("the kernel's socket owner answer is cut short");
    std::memcpy(&message, payload.data(), sizeof message);
    if (message.idiag_family != AF_INET || !names(message.id, ends))
      return support::fail("the kernel answered about another socket than " + describe(ends));
    // No inode: no process holds the socket any more, and the uid the kernel gives for it is
    // not its owner's.
    if (message.idiag_inode == 0) return support::fail("the TCP socket " + describe(ends) + " is closed");
    return static_cast<uid_t>(message.idiag_uid);
  }
  return std::nullopt;
}

}  // namespace

support::Result<uid_t> socket_owner_from_reply(std::span<const std::uint8_t> reply, const TcpSocketEnds& ends,
                                               std::uint32_t sequence) {
  if (auto answer = answer_in(reply, ends, sequence)) return std::move(*answer);
  return support::fail("no answer from the kernel about the TCP socket " + describe(ends));
}

asio::awaitable<support::Result<uid_t>> tcp_socket_owner(TcpSocketEnds ends) {
  constexpr std::uint32_t kSequence = 1;  // the socket is this query's alone
  const asio::generic::raw_protocol diag(AF_NETLINK, NETLINK_SOCK_DIAG);
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) co_return support::fail("cannot open a socket diagnostics socket: " + error_text(errno));
  asio::generic::raw_protocol::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(diag, fd, ec);
  if (ec) {
    ::close(fd);
    co_return support::fail("cannot use a socket diagnostics socket: " + ec.message());
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const asio::generic::raw_protocol::endpoint to(&kernel, sizeof kernel, NETLINK_SOCK_DIAG);
  const auto request = socket_owner_request(ends, kSequence);
  auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(request), to, asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return support::fail("the socket owner query for " + describe(ends) + " failed: " + send_error.message());
  (void)sent;
  std::array<std::uint8_t, 8192> reply;
  for (;;) {
    auto [receive_error, n] = co_await socket.async_receive(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (receive_error)
      co_return support::fail("the socket owner query for " + describe(ends) + " failed: " + receive_error.message());
    // A datagram without the answer (an acknowledgement) makes it wait for the next.
    if (auto answer = answer_in(std::span<const std::uint8_t>(reply.data(), n), ends, kSequence))
      co_return std::move(*answer);
  }
}

}  // namespace virtual_camera
