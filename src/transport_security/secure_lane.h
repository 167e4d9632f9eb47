// The secure UDP lane: one task that reads encrypted fast-lane datagrams, acknowledges the
// authentic ones from paired devices, and hands their messages on to the input services.
//
// The lane reaches the server's shared state only through FastLaneHost, which the server
// implements over its state bundle (paired-device lookup under the state lock, trackpad
// activity, the trackpad worker, the game controller and touch input).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"
#include "transport_security/fast_lane.h"

namespace transport_security {

class FastLaneHost {
 public:
  virtual ~FastLaneHost() = default;

  // True when `token` belongs to a paired device. Takes and releases the state lock; never
  // called with the fast-lane lock held.
  virtual bool is_paired(std::string_view token) = 0;

  // Trackpad input counts as hot from now on.
  virtual void mark_trackpad_activity() = 0;

  // The trackpad worker's handle: a trackpad record, standing for its "trackpad.event"
  // message (fast_lane_message). Errors are logged by the lane.
  virtual support::Status handle_trackpad(const FastLaneTrackpadRecord& record, std::uint64_t seq, std::string_view token) = 0;

  // The game controller's handle: "gamepad.state" messages. Errors are logged by the lane.
  virtual support::Status handle_gamepad(const nlohmann::json& message, std::string_view token) = 0;

  // Second-screen touch input: "touch.input" messages.
  virtual void handle_touch(std::string_view token, const nlohmann::json& message) = 0;
};

enum class LaneOutcome {
  Dropped,    // malformed, unknown session, forged, replayed or out of range: no reply
  Revoked,    // authentic, but the device is no longer paired: its sessions are revoked, no reply
  Delivered,  // acknowledged and handed on
};

using AckSender = std::function<void(std::span<const std::uint8_t> acknowledgement)>;

// Everything the lane does with one received datagram, in order: decrypt (fast-lane lock),
// paired-device check (state lock, after the fast-lane lock is released), acknowledgement
// through `send_ack`, then the hand-on to the input service.
LaneOutcome handle_secure_datagram(FastLaneRegistry& registry, FastLaneHost& host, std::span<const std::uint8_t> datagram,
                                   const AckSender& send_ack);

// The lane task. Binds a UDP socket to `bind_address` ("a.b.c.d:port" or "[v6]:port"), tells
// `on_bound` the bound port (port 0 picks a free one), then handles one datagram at a time
// in arrival order. Returns only with the error that ended it (bind or receive); the starter
// logs it as "[brisquell] encrypted trackpad UDP listener failed: {}".
boost::asio::awaitable<std::string> run_secure_trackpad_udp(std::shared_ptr<FastLaneRegistry> registry,
                                                            std::shared_ptr<FastLaneHost> host, std::string bind_address,
                                                            std::function<void(std::uint16_t port)> on_bound = {});

}  // namespace transport_security
