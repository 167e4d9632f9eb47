// Who a cable hello admits, and what the cable session reads from the shared state: the
// snapshot it sends after admission and the assets a device asks for over the cable.
//
// A device that holds a paired token is admitted at once. A device without one is paired on
// the spot, without a PIN, while the desktop has a pairing window open: the physical cable
// plus the window the desktop's user opened stand in for the PIN. The window is neither
// consumed nor closed by it, so every device plugged in while it is open is paired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"

namespace cable_transport {

inline constexpr std::string_view kDefaultUsbDeviceName = "USB Device";
inline constexpr std::size_t kMaxUsbDeviceNameChars = 80;

// An admitted hello: the token the session runs under (the hello's own, or one just issued)
// and, for a new pairing only, the complete "usb.paired" message in compact JSON, which the
// session sends to the device before anything else.
struct CableAccess {
  std::string token;
  std::optional<std::string> paired_message;
};

// The decision on one hello, taken under the state lock as a whole:
//   - a non-empty `token` of a paired device: admitted; that device's lastSeenAt moves, nothing
//     is saved or broadcast;
//   - otherwise, with a pairing window open: a new device is paired (new token, new id, the
//     name from `device_name`, platform "ios" for the label "ios" and "android" for any other);
//     after the lock is released it is saved to paired-devices.json on the calling thread (a
//     failed save is logged and the pairing stands), then the devices patch and the
//     desktop-only "pairing.success" go out;
//   - otherwise none. A token that is not paired is never revived.
std::optional<CableAccess> authenticate_cable(const server::CompanionState& state, std::optional<std::string_view> token,
                                              std::string_view device_name, std::string_view platform);
// The same for a session of a run: the save runs on the run's blocking pool (on the calling
// thread when the run has none), and the session goes on once it is over.
boost::asio::awaitable<std::optional<CableAccess>> authenticate_cable(const server::RunContext& ctx,
                                                                      std::optional<std::string_view> token,
                                                                      std::string_view device_name,
                                                                      std::string_view platform);

// The renewal of a running session: true when `token` is (still) paired, whose lastSeenAt
// then moves. Never pairs: a session whose token was unpaired must end, not carry on while a
// device nobody holds the token of is paired in its place.
bool reauthenticate_cable(const server::CompanionState& state, std::string_view token);

// The name a USB pairing gives a device: `name` without leading and trailing Unicode white
// space, cut to its first 80 characters (code points, not bytes); "USB Device" when nothing is
// left. `name` is valid UTF-8 (it comes out of a JSON parser).
std::string usb_device_name(std::string_view name);

// {"type":"state.snapshot","state": the AppState} in compact JSON, keys in ascending order.
// The same for every device.
std::string cable_snapshot(const server::CompanionState& state);

// The asset stored under `asset_id` (matched byte for byte): its content type and its bytes
// (shared and immutable, so nothing large is copied under the state lock); none when there is
// no such asset.
std::optional<server::Asset> cable_asset(const server::CompanionState& state, std::string_view asset_id);

}  // namespace cable_transport
