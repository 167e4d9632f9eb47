// The desktop user's operations that end pairings: unpairing one device, and unpairing every
// linked computer at once. Both change every in-memory table under the state lock, then, with
// the lock released, write paired-devices.json on the calling thread, stop what the token still
// runs, close its sessions through the revoked-token channel and push the new device list.
#pragma once

#include <memory>
#include <string_view>

#include "server/state.h"
#include "support/result.h"

namespace server {

// Unpairs the device whose id is `device_id`, unless it is the desktop's own entry. Under the
// state lock: removes its entry and connection counts and every confirmed pairing that would
// hand its token out again. After the lock: paired-devices.json is written (a failure is
// logged as "[brisquell] unable to persist paired devices: {}" and does not stop the
// unpairing), the features let go of what the token holds (game controller, camera, trackpad
// mode, fast-lane sessions, linked-computer input), the token goes out on the revoked-token
// channel (its sessions close), and the device list is pushed. False, with nothing changed or pushed, when no revocable device has that id.
bool revoke_device(const CompanionState& state, std::string_view device_id);
bool revoke_device(const PairingAdmin& admin, std::string_view device_id);

// Unpairs every device of platform "computer", drops their confirmed pairings and closes the
// pairing window. The in-memory unpairing always happens; the registry file is rewritten only
// when the stored one could be read (a damaged registry is never overwritten). Errors:
// "configuration directory unavailable", the system's text of a read error,
// "The paired-device registry cannot be read; restore it before resetting computer pairing",
// or the text of a failed write. After the lock the features let go of what each computer
// holds and its token goes out on the revoked-token channel; the device list is pushed in
// every case.
support::Status reset_computer_pairings(const CompanionState& state);
support::Status reset_computer_pairings(const PairingAdmin& admin);

}  // namespace server
