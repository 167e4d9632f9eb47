// The services a cable session uses, as the program provides them.
#include "cable_transport/cable_session.h"

#include "server_dispatch/dispatcher.h"
#include "server_dispatch/input_session.h"
#include "server_net/registry.h"
#include "transport_security/fast_lane.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace cable_transport {

boost::asio::awaitable<void> CableServices::handle_client_message(const server::CompanionState& state,
                                                                  std::string_view token, std::string_view text) {
  co_await server::handle_client_message(state, token, text, true);
}

std::shared_ptr<void> CableServices::register_connection(const server::CompanionState& state, std::string_view token) {
  return std::make_shared<server::ConnectionGuard>(server::register_connection(state, token, server::ConnectionKind::cable));
}

bool CableServices::should_send_to_token(const server::CompanionState& state, std::string_view token,
                                         std::string_view text) {
  return server::should_send_to_token(state, token, text);
}

void CableServices::end_input_session(const server::CompanionState& state, std::string_view token) {
  server::end_input_session(state, token);
}

void CableServices::handle_touch_input(const server::CompanionState& state, std::string_view token,
                                       const support::json& message) {
  server::handle_touch_input(state, token, message);
}

support::json CableServices::cable_fast_lane_offer(const server::CompanionState& state, std::string_view token,
                                                   std::string_view connection_id) {
  return transport_security::transport_ready_message(state.fast_lanes->issue(token, connection_id), "usb");
}

void CableServices::revoke_fast_lane_connection(const server::CompanionState& state, std::string_view connection_id) {
  if (state.fast_lanes) state.fast_lanes->revoke_connection(connection_id);
}

std::shared_ptr<virtual_camera::VirtualCameraBridge> CableServices::camera_bridge() { return nullptr; }

void CableServices::publish_camera_video(std::string_view token, std::span<const std::uint8_t> access_unit) {
  if (auto bridge = camera_bridge()) (void)bridge->publish_source_h264(token, access_unit);
}

bool CableServices::is_camera_source(std::string_view token) {
  auto bridge = camera_bridge();
  return bridge && bridge->is_source(token);
}

bool CableServices::take_camera_recovery_request() {
  auto bridge = camera_bridge();
  return bridge && bridge->take_recovery_request();
}

void CableServices::enqueue_microphone(std::string_view, std::span<const std::uint8_t>, std::uint32_t) {}

void CableServices::stop_camera_audio(std::string_view) {}

}  // namespace cable_transport
