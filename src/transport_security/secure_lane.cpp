#include "transport_security/secure_lane.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "support/log.h"
#include "transport_security/fast_lane_constants.h"

namespace transport_security {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kTag = "[brisquell] ";

support::Result<udp::endpoint> parse_bind_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return support::fail("invalid bind address " + support::escape(text));
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return support::fail("invalid bind address " + support::escape(text));
  boost::system::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return support::fail("invalid bind address " + support::escape(text));
  return udp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

LaneOutcome handle_secure_datagram(FastLaneRegistry& registry, FastLaneHost& host, std::span<const std::uint8_t> datagram,
                                   const AckSender& send_ack) {
  // Reused from datagram to datagram on this thread, so that copying the device token out
  // of the session does not allocate each time.
  thread_local DecryptedFastLanePacket scratch;
  if (!registry.decrypt_into(datagram, scratch)) return LaneOutcome::Dropped;
  const DecryptedFastLanePacket* packet = &scratch;

  // The fast-lane lock is released here; the host takes the state lock on its own.
  if (!host.is_paired(packet->device_token)) {
    registry.revoke_token(packet->device_token);
    return LaneOutcome::Revoked;
  }

  send_ack(packet->acknowledgement);

  const FastLaneRecord& record = packet->record;
  if (const auto* trackpad = std::get_if<FastLaneTrackpadRecord>(&record.body)) {
    host.mark_trackpad_activity();
    if (auto r = host.handle_trackpad(*trackpad, record.seq, packet->device_token); !r)
      support::log_line(kTag, "encrypted trackpad event failed: " + support::escape(r.error()));
  } else if (std::holds_alternative<FastLaneGamepadRecord>(record.body)) {
    if (auto r = host.handle_gamepad(fast_lane_message(record), packet->device_token); !r)
      support::log_line(kTag, "encrypted gamepad state failed: " + support::escape(r.error()));
  } else {
    host.handle_touch(packet->device_token, fast_lane_message(record));
  }
  return LaneOutcome::Delivered;
}

asio::awaitable<std::string> run_secure_trackpad_udp(std::shared_ptr<FastLaneRegistry> registry, std::shared_ptr<FastLaneHost> host,
                                                     std::string bind_address, std::function<void(std::uint16_t port)> on_bound) {
  auto endpoint = parse_bind_address(bind_address);
  if (!endpoint) co_return endpoint.error();

  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint->protocol(), ec);
  if (!ec) socket.bind(*endpoint, ec);
  // Acknowledgements are sent without waiting: a full send buffer drops one, as the network may.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return ec.message();
  if (on_bound) on_bound(socket.local_endpoint().port());

  std::array<std::uint8_t, fast_lane::kReceiveBufferBytes> buffer{};
  udp::endpoint sender;
  const AckSender send_ack = [&socket, &sender](std::span<const std::uint8_t> ack) {
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(ack.data(), ack.size()), sender, 0, ignored);
  };
  for (;;) {
    auto [rec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    // A datagram longer than the buffer arrives cut and fails the length test; that is not
    // an error of the socket.
    if (rec && rec != asio::error::message_size) co_return rec.message();
    handle_secure_datagram(*registry, *host, std::span<const std::uint8_t>(buffer.data(), n), send_ack);
  }
}

}  // namespace transport_security
