// The WebSocket endpoint "/ws" of both listeners and the session it runs per connection: a
// reader that sends the first messages and hands every message to the dispatcher and media
// packets to the features, and a writer that forwards the filtered pushes, speaker audio, the
// device's revocation and, on TLS, fresh fast-lane offers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/router.h"
#include "server_net/ws_socket.h"

namespace computer_control {
class ComputerConnections;
}

namespace server {

// What a WebSocket session does that belongs to this transport alone; the features do the
// rest. Tests override with recording doubles. Called from the session's tasks; none may block
// for long.
class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // Hands one text message to the dispatcher; awaited before the next message is read.
  virtual boost::asio::awaitable<void> handle_client_message(const RunContext& ctx, std::string token,
                                                             std::string text);

  // The writer's folding of queued pointer pushes: the text to send and possibly one more.
  virtual std::pair<std::string, std::optional<std::string>> latest_broadcast_pointer_before_boundary(
      std::string text, TextChannel::Receiver& receiver, const CompanionState& state, std::string_view token);

  // How often a TLS session is offered a fresh fast lane (1500 s).
  virtual std::chrono::milliseconds fast_lane_reoffer_interval();

  // Whether a speaker packet is too old to be sent.
  virtual bool speaker_packet_expired(std::span<const std::uint8_t> packet);

  // Registers the inbound link of a computer's "client.hello" on a TLS session (topology and
  // layout as sent; layout may be null). Called without the state lock. nullopt when the
  // topology does not read (then nothing is registered and nothing logged); else the result of
  // the registration.
  virtual std::optional<support::Status> register_inbound_computer(computer_control::ComputerConnections& connections,
                                                                   std::string_view computer_id,
                                                                   std::string_view computer_name,
                                                                   std::string_view token, std::uint64_t connection_id,
                                                                   const nlohmann::json& topology,
                                                                   const nlohmann::json* layout);
};

// The "/ws" route of a listener: token from the query, else a "Bearer " header; 401 without a
// token or for one that is not paired; on the plain listener 403 for a linked computer; else the
// upgrade (4 MiB limits) and a session.
Route ws_route(const RunContext& ctx, bool tls, std::shared_ptr<SessionServices> services);

// Runs one session on an upgraded socket until the connection ends. However it ends (also when
// the runtime is dropped), its fast-lane sessions are revoked and the features let go of what
// the device holds for this session.
boost::asio::awaitable<void> handle_socket(WsSocket socket, RunContext ctx, std::string token, bool tls,
                                           std::shared_ptr<SessionServices> services);

inline constexpr std::chrono::seconds kFastLaneReofferInterval{1500};

}  // namespace server
