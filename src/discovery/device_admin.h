// The desktop user's operations that end pairings: unpairing one device, and unpairing every
// linked computer at once. Both change every in-memory table and write paired-devices.json
// while holding the state lock, then, with the lock released, stop what the token still runs,
// close its sessions through the revoked-token channel and push the new device list.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "server/state.h"
#include "support/result.h"

namespace server {

// Services of modules that unpairing reaches through plain functions. The program installs
// them at start-up once those modules exist; an empty entry does nothing.
struct DeviceAdminServices {
  // Ends any forwarded gesture of the token and lifts every key and button its input still
  // holds (computer_control::release_input).
  std::function<void(std::string_view token)> release_computer_input;
};

// Replaces the process-wide table. Calls already running keep the table they started with.
void install_device_admin_services(DeviceAdminServices services);
std::shared_ptr<const DeviceAdminServices> device_admin_services();

// Unpairs the device whose id is `device_id`, unless it is the desktop's own entry. Under the
// state lock: removes its entry and connection counts and every confirmed pairing that would
// hand its token out again, then writes paired-devices.json (a failure is logged as
// "[brisquell] unable to persist paired devices: {}" and does not stop the unpairing). After
// the lock: the game controller, camera, trackpad mode and fast-lane sessions of the token
// end, the token goes out on the revoked-token channel (its sessions close), and the device
// list is pushed. False, with nothing changed or pushed, when no revocable device has that id.
bool revoke_device(const CompanionState& state, std::string_view device_id);
bool revoke_device(const PairingAdmin& admin, std::string_view device_id);

// Unpairs every device of platform "computer", drops their confirmed pairings and closes the
// pairing window. The in-memory unpairing always happens; the registry file is rewritten only
// when the stored one could be read (a damaged registry is never overwritten). Errors:
// "configuration directory unavailable", the system's text of a read error,
// "The paired-device registry cannot be read; restore it before resetting computer pairing",
// or the text of a failed write. After the lock each computer's input is released, its
// fast-lane sessions revoked and its token sent on the revoked-token channel; the device list
// is pushed in every case.
support::Status reset_computer_pairings(const CompanionState& state);
support::Status reset_computer_pairings(const PairingAdmin& admin);

}  // namespace server
