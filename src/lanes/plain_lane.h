// The plain trackpad UDP lane (P+1): unencrypted trackpad datagrams of paired devices, each
// naming its device by token, either as one JSON object or as a compact binary "BQT2" record.
// Accepted datagrams are answered with the 4 bytes "BQTA" and handed to the same services as
// the WebSocket path; everything else is dropped without a reply.
#pragma once

#include <boost/asio/awaitable.hpp>

// The packet holds its message by value: the full library, not its declarations.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/state.h"
#include "support/json.h"
#include "support/result.h"

namespace lanes {

using server::CompanionState;

// The reply to an accepted datagram.
inline constexpr std::array<std::uint8_t, 4> kPlainLaneAck = {'B', 'Q', 'T', 'A'};
// Receive buffer: a longer datagram arrives cut to this size.
inline constexpr std::size_t kPlainLaneBufferSize = 2048;
// Coordinates of binary records: finite, absolute value at most this.
inline constexpr double kPlainLaneCoordinateLimit = 10000.0;
// Header of a "BQT2" record before the token bytes.
inline constexpr std::size_t kBqt2HeaderSize = 25;

struct PlainTrackpadPacket {
  std::string token;
  support::json message;  // a "trackpad.mode" or "trackpad.event" object
};

// Reads one datagram. A datagram beginning with "BQT2" is read as a binary record only (never
// as JSON): length exactly 25 + n (n >= 1), version 1, kind 1..7, finite coordinates within
// 10000, count <= 5, choice <= 2, token valid UTF-8. Anything else must be a JSON object of
// type "trackpad.mode" or "trackpad.event" with a string token of 1 to 255 bytes whose fields
// valid_udp_input accepts; it is returned unchanged (token included). Nothing on any failure.
std::optional<PlainTrackpadPacket> parse_trackpad_udp_packet(std::span<const std::uint8_t> datagram);

// The field check of a JSON datagram: "trackpad.mode" needs a boolean "active"; an event
// needs a known "event" with its fields ("dx"/"dy" finite numbers within 10000 for move,
// scroll and contact, "natural" a boolean when present on scroll, "button" left/right for
// click and button, "gesture" space_left/space_right for system_gesture).
bool valid_udp_input(const support::json& object);

// The lane's port is P+1 of the run's server::PortPlan (server/ports.h).

enum class PlainLaneOutcome {
  Dropped,    // malformed: no reply
  NotPaired,  // readable, but the token is no paired device's: no reply, no log line
  Delivered,  // acknowledged, then handed on
};

using PlainAckSender = std::function<void(std::span<const std::uint8_t> reply)>;

// Everything the lane does with one received datagram: parse, paired-device check under the
// state lock (released before anything else), "BQTA" through `send_ack`, then the hand-on:
// trackpad mode to the input-session state, events (after marking trackpad activity) to the
// trackpad service, whose error is logged as "[brisquell] trackpad UDP event failed: {}".
PlainLaneOutcome handle_plain_datagram(const CompanionState& state, std::span<const std::uint8_t> datagram,
                                       const PlainAckSender& send_ack);

// The lane task: binds a UDP socket to `bind_address` ("a.b.c.d:port" or "[v6]:port"), tells
// `on_bound` the bound port (port 0 picks a free one), then handles one datagram at a time in
// arrival order. Ends only with the error that stopped it (bind or receive); the starter logs
// it as "[brisquell] trackpad UDP listener failed: {}" and does not restart the lane.
boost::asio::awaitable<support::Status> run_trackpad_udp(CompanionState state, std::string bind_address,
                                                         std::function<void(std::uint16_t port)> on_bound = {});

}  // namespace lanes
