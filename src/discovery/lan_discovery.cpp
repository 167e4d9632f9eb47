#include "discovery/lan_discovery.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>

#include "lanes/udp_bind.h"
#include "server/config.h"
#include "server_net/http_policy.h"
#include "server_net/http_server.h"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Decodes one UTF-8 sequence of valid text at `i`; returns its length and code point.
std::pair<std::size_t, std::uint32_t> next_scalar(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, c};
  std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {n, cp};
}

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Without control characters, then cut to its first 80 characters.
std::string clean_field(std::string_view raw) {
  const std::string text = valid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kLanDiscoveryFieldLimit;) {
    auto [n, cp] = next_scalar(text, i);
    if (!is_control(cp)) {
      out.append(text, i, n);
      ++kept;
    }
    i += n;
  }
  return out;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  return a.is_v6() && a.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
}

}  // namespace

bool is_lan_discovery_request(std::span<const std::uint8_t> datagram) {
  return datagram.size() == kLanDiscoveryRequest.size() &&
         std::memcmp(datagram.data(), kLanDiscoveryRequest.data(), datagram.size()) == 0;
}

std::string lan_discovery_response(std::string_view desktop_id, std::string_view name, std::uint16_t port) {
  std::string reply(kLanDiscoveryReplyHeader);
  reply += '\n';
  reply += clean_field(desktop_id);
  reply += '\n';
  reply += clean_field(name);
  reply += '\n';
  reply += std::to_string(port);
  return reply;
}

asio::awaitable<support::Status> run_lan_discovery(std::string bind_address, LanDiscoveryOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto bound = lanes::bind_udp(executor, bind_address);
  if (!bound) co_return support::fail(bound.error());
  udp::socket socket = std::move(*bound);
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return support::fail(ec.message());
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return support::fail(ec.message());
  if (options.on_bound) options.on_bound(local.port());

  const std::string reply = lan_discovery_response(desktop_id(), hostname(), companion_http_port(bind_address));
  const auto reply_buffer = asio::buffer(reply);

  // A loopback-only responder has nobody on the network to announce itself to.
  std::optional<udp::endpoint> announce_to;
  if (!is_loopback(local.address())) {
    announce_to.emplace(asio::ip::address_v4::broadcast(), local.port());
    if (options.announce_to) {
      auto target = parse_socket_address(*options.announce_to);
      if (!target) co_return support::fail(target.error());
      announce_to.emplace(asio::ip::make_address(target->ip), target->port);
    }
  }

  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();
  std::array<std::uint8_t, kLanDiscoveryBufferSize> buffer;
  udp::endpoint from;
  for (;;) {
    if (announce_to) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        boost::system::error_code ignored;
        socket.send_to(reply_buffer, *announce_to, 0, ignored);
        next_tick += kLanDiscoveryInterval;
        if (next_tick <= now) next_tick = now + kLanDiscoveryInterval;
      }
    }

    // One datagram per turn, read without waiting: a wait that loses to the timer leaves the
    // datagram queued in the socket for the next turn.
    std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (!ec) {
      if (is_lan_discovery_request(std::span<const std::uint8_t>(buffer.data(), n))) {
        boost::system::error_code ignored;
        socket.send_to(reply_buffer, from, 0, ignored);
      }
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return support::fail(ec.message());

    if (announce_to) {
      timer.expires_at(next_tick);
      auto woken = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
      if (woken.index() == 1) {
        auto [wait_ec] = std::get<1>(woken);
        if (wait_ec) co_return support::fail(wait_ec.message());
      }
    } else {
      auto [wait_ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return support::fail(wait_ec.message());
    }
  }
}

}  // namespace server
