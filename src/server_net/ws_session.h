// The WebSocket endpoint "/ws" of both listeners and the session it runs per connection: a
// reader that sends the first messages and hands every message to the dispatcher, and a writer
// that forwards the filtered pushes, speaker audio, the device's revocation and, on TLS, fresh
// fast-lane offers.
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

#include <nlohmann/json.hpp>

#include "server/state.h"
#include "server_net/router.h"
#include "server_net/ws_socket.h"

namespace virtual_camera {
class VirtualCameraBridge;
}
namespace computer_control {
class ComputerConnections;
}

namespace server {

// The services a session calls in other modules. The defaults call what this build has (the
// dispatcher, the input-session state, the fast-lane registry of the state bundle, the stop of
// a camera through the installed dispatch services) and do nothing for modules not built yet
// (camera bridge, camera audio, linked computers). Tests override with recording doubles.
// Called from the session's tasks; none may block for long.
class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // The client message dispatcher; awaited before the next message is read.
  virtual boost::asio::awaitable<void> handle_client_message(const CompanionState& state, std::string token,
                                                             std::string text);

  // The writer's folding of queued pointer pushes: the text to send and possibly one more.
  virtual std::pair<std::string, std::optional<std::string>> latest_broadcast_pointer_before_boundary(
      std::string text, TextChannel::Receiver& receiver, const CompanionState& state, std::string_view token);

  // Input-session state.
  virtual void set_trackpad_mode(const CompanionState& state, std::string_view token, bool active);

  // The "transport.ready" message with a fresh fast-lane offer for this connection (its port
  // follows the serving plain listener: P+4), or none without a fast-lane registry.
  // How often a TLS session is offered a fresh fast lane (1500 s).
  virtual std::chrono::milliseconds fast_lane_reoffer_interval();
  virtual std::optional<nlohmann::json> issue_fast_lane(const CompanionState& state, std::string_view token,
                                                        std::string_view connection_id);
  virtual void revoke_fast_lane_connection(const CompanionState& state, std::string_view connection_id);

  // Camera, microphone and speaker.
  virtual std::shared_ptr<virtual_camera::VirtualCameraBridge> camera_bridge();
  virtual void enqueue_microphone(std::string_view token, std::span<const std::uint8_t> payload, std::uint32_t sequence);
  virtual void stop_camera_audio(std::string_view token);
  virtual bool speaker_packet_expired(std::span<const std::uint8_t> packet);
  virtual void stop_camera(const CompanionState& state, std::string_view token);

  // Linked computers.
  virtual void release_computer_input(std::string_view token);
  // Registers the inbound link of a computer's "client.hello" (topology and layout as sent;
  // layout may be null). Runs with the state lock held: must not take it. nullopt when the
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
Route ws_route(CompanionState state, bool tls, std::shared_ptr<SessionServices> services);

// Runs one session on an upgraded socket until the connection ends.
boost::asio::awaitable<void> handle_socket(WsSocket socket, CompanionState state, std::string token, bool tls,
                                           std::shared_ptr<SessionServices> services);

inline constexpr std::chrono::seconds kFastLaneReofferInterval{1500};

}  // namespace server
