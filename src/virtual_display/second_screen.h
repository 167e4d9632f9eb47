// The second screen as a feature of the companion server: the "display.control",
// "display.status", "display.usb.request" and "touch.input" rows, the touches of the cable
// and the fast lane (offered as server::TouchInput), the session list pushed to the desktop UI,
// the desktop's own session operations, and the display of a device whose cable goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/state.h"
#include "support/result.h"
#include "virtual_display/virtual_display.h"

namespace server {
class Feature;
}

namespace virtual_display {

// Builds the start parameters of a "display.control" start message.
VirtualDisplayConfig config_from_start_message(const nlohmann::json& message);

// The session entries of the desktop UI's list: sessionId, deviceId, deviceName, platform,
// state, in list order (each state in its own key order).
nlohmann::ordered_json display_sessions_payload(const server::CompanionState& state);
// Pushes {"type":"display.status","desktopOnly":true,"active","sessions","maxDisplays":5,
// "usbOnly":true} to the desktop UI.
void broadcast_display_sessions(const server::CompanionState& state);

// The desktop's operations on sessions.
nlohmann::ordered_json display_sessions(const server::PairingAdmin& admin);
// True when a session was stopped; the device is then told and the list pushed.
bool stop_display_session(const server::PairingAdmin& admin, std::string_view token);
// The new state, or the error text; on success the device and the list hear of it.
support::Result<nlohmann::ordered_json> set_display_session_mode(const server::PairingAdmin& admin,
                                                                 std::string_view token, std::string_view mode);

// The feature: offers `manager` (a fresh one when null) as the program's display manager
// (VirtualDisplaySessionManager in the service registry), hands its packets to the devices'
// binary channels and registers its display count with the cable transport. Dropping its
// attach hold stops every display and joins its threads.
std::shared_ptr<server::Feature> feature(VirtualDisplaySessionManagerHandle manager = nullptr);

}  // namespace virtual_display

// The user's choice between extending and mirroring, kept in second-screen-mode.json.
namespace second_screen_preferences {
// "extended" or "mirror"; "extended" when nothing valid is stored.
std::string get();
// Stores "extended" or "mirror"; "Choose Extended or Mirror." for anything else.
support::Status set(std::string_view mode);
}  // namespace second_screen_preferences
