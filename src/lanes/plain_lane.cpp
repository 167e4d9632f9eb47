#include "lanes/plain_lane.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <bit>
#include <cmath>
#include <cstring>

#include "lanes/udp_bind.h"
#include "server/config.h"
#include "server/feature.h"
#include "server_dispatch/input_session.h"
#include "support/log.h"
#include "trackpad/trackpad_input.h"

namespace lanes {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using support::json;

constexpr std::string_view kTag = "[brisquell] ";
constexpr std::string_view kBinaryMagic = "BQT2";
constexpr std::size_t kMaxJsonTokenBytes = 255;

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float read_f32_le(const std::uint8_t* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                       static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return std::bit_cast<float>(bits);
}

bool coordinate_ok(double v) { return std::isfinite(v) && std::fabs(v) <= kPlainLaneCoordinateLimit; }

bool is_valid_utf8(std::string_view text) { return server::valid_utf8(text) == text; }

std::optional<PlainTrackpadPacket> parse_binary(std::span<const std::uint8_t> d) {
  if (d.size() < kBqt2HeaderSize + 1) return std::nullopt;
  const std::uint8_t version = d[4];
  const std::uint8_t kind = d[5];
  const std::uint64_t sequence = read_u64_le(&d[6]);
  const float x = read_f32_le(&d[14]);
  const float y = read_f32_le(&d[18]);
  const std::uint8_t count = d[22];
  const std::uint8_t choice = d[23];
  const std::size_t token_length = d[24];
  if (token_length == 0 || d.size() != kBqt2HeaderSize + token_length) return std::nullopt;
  if (version != 1 || kind < 1 || kind > 7) return std::nullopt;
  if (!coordinate_ok(x) || !coordinate_ok(y) || count > 5 || choice > 2) return std::nullopt;
  std::string token(reinterpret_cast<const char*>(&d[kBqt2HeaderSize]), token_length);
  if (!is_valid_utf8(token)) return std::nullopt;

  const json dx = support::float_value(x);
  const json dy = support::float_value(y);
  const char* button = choice == 2 ? "right" : "left";
  json m;
  switch (kind) {
    case 1:
      m = {{"type", "trackpad.event"}, {"event", "contact"}, {"active", count == 1}, {"fingers", count},
           {"dx", dx},               {"dy", dy},           {"seq", sequence}};
      break;
    case 2:
      m = {{"type", "trackpad.event"}, {"event", "move"}, {"dx", dx}, {"dy", dy}, {"seq", sequence}};
      break;
    case 3: {
      json natural = choice == 1 ? json(true) : choice == 2 ? json(false) : json(nullptr);
      m = {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", dx}, {"dy", dy}, {"natural", natural},
           {"seq", sequence}};
      break;
    }
    case 4:
      m = {{"type", "trackpad.event"}, {"event", "click"}, {"button", button}, {"seq", sequence}};
      break;
    case 5:
      m = {{"type", "trackpad.mode"}, {"active", count != 0}};
      break;
    case 6:
      m = {{"type", "trackpad.event"}, {"event", "button"}, {"button", button}, {"active", count != 0},
           {"seq", sequence}};
      break;
    default:  // 7
      m = {{"type", "trackpad.event"},
           {"event", "system_gesture"},
           {"gesture", x < 0 ? "space_left" : "space_right"},
           {"seq", sequence}};
      break;
  }
  return PlainTrackpadPacket{std::move(token), std::move(m)};
}

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string_in(const json* value, std::initializer_list<std::string_view> allowed) {
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  for (auto a : allowed)
    if (s == a) return true;
  return false;
}

bool coordinate_member_ok(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_number() && coordinate_ok(v->get<double>());
}

std::optional<PlainTrackpadPacket> parse_json_datagram(std::span<const std::uint8_t> d) {
  auto parsed = support::parse_json(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!is_string_in(member(*parsed, "type"), {"trackpad.mode", "trackpad.event"})) return std::nullopt;
  const json* token = member(*parsed, "token");
  if (!token || !token->is_string()) return std::nullopt;
  const auto& text = token->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxJsonTokenBytes) return std::nullopt;
  if (!valid_udp_input(*parsed)) return std::nullopt;
  std::string t = text;
  return PlainTrackpadPacket{std::move(t), std::move(*parsed)};
}

}  // namespace

std::optional<PlainTrackpadPacket> parse_trackpad_udp_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() >= 4 && std::memcmp(datagram.data(), kBinaryMagic.data(), 4) == 0) return parse_binary(datagram);
  return parse_json_datagram(datagram);
}

bool valid_udp_input(const json& object) {
  if (!object.is_object()) return false;
  const json* type = member(object, "type");
  if (type && type->is_string() && type->get_ref<const std::string&>() == "trackpad.mode") {
    const json* active = member(object, "active");
    return active && active->is_boolean();
  }
  const json* event = member(object, "event");
  if (!event || !event->is_string()) return false;
  const auto& name = event->get_ref<const std::string&>();
  if (name == "move" || name == "scroll" || name == "contact") {
    if (!coordinate_member_ok(object, "dx") || !coordinate_member_ok(object, "dy")) return false;
    if (name == "scroll") {
      const json* natural = member(object, "natural");
      if (natural && !natural->is_boolean()) return false;  // null counts as present
    }
    return true;
  }
  if (name == "click" || name == "button") return is_string_in(member(object, "button"), {"left", "right"});
  if (name == "system_gesture") return is_string_in(member(object, "gesture"), {"space_left", "space_right"});
  return false;
}

PlainLaneOutcome handle_plain_datagram(const CompanionState& state, std::span<const std::uint8_t> datagram,
                                       const PlainAckSender& send_ack) {
  auto packet = parse_trackpad_udp_packet(datagram);
  if (!packet) return PlainLaneOutcome::Dropped;
  {
    auto model = state.lock_model();
    if (!model->devices_by_token.contains(packet->token)) return PlainLaneOutcome::NotPaired;
  }
  if (send_ack) send_ack(kPlainLaneAck);

  const json& message = packet->message;
  auto trackpad = state.features ? state.features->services().find<trackpad::TrackpadService>() : nullptr;
  if (message["type"].get_ref<const std::string&>() == "trackpad.mode") {
    const json& active = message["active"];
    if (trackpad) trackpad->set_mode(state, packet->token, active.is_boolean() && active.get<bool>());
    return PlainLaneOutcome::Delivered;
  }
  mark_trackpad_activity(state);
  support::Status handled = trackpad ? trackpad->handle(message, packet->token)
                                     : support::Status(support::fail(std::string(trackpad::kWorkerNotRunning)));
  if (!handled) support::log_line(kTag, "trackpad UDP event failed: " + support::escape(handled.error()));
  return PlainLaneOutcome::Delivered;
}

asio::awaitable<support::Status> run_trackpad_udp(CompanionState state, std::string bind_address,
                                                  std::function<void(std::uint16_t port)> on_bound) {
  auto executor = co_await asio::this_coro::executor;
  auto bound = bind_udp(executor, bind_address);
  if (!bound) co_return support::fail(bound.error());
  udp::socket socket = std::move(*bound);
  if (on_bound) {
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    on_bound(ec ? 0 : local.port());
  }

  std::array<std::uint8_t, kPlainLaneBufferSize> buffer;
  udp::endpoint from;
  const PlainAckSender ack = [&socket, &from](std::span<const std::uint8_t> reply) {
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(reply.data(), reply.size()), from, 0, ignored);
  };
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    handle_plain_datagram(state, std::span<const std::uint8_t>(buffer.data(), n), ack);
  }
}

}  // namespace lanes
