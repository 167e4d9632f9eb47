// Clipboard sharing as a feature of the companion: it starts the clipboard bridge when the
// state bundle is built, with the consent stored in privacy.json, and answers
// "clipboard.update".
#pragma once

#include <functional>
#include <memory>

#include "clipboard/clipboard_bridge.h"
#include "server/feature.h"
#include "server/state.h"

namespace clipboard {

// Starts the bridge, which pushes the Mac's clipboard on the given broadcast sender.
using Starter = std::function<support::Result<ClipboardBridgeHandle>(const server::TextChannel::Sender& broadcast_tx)>;

// The default starter: the bridge on the system pasteboard.
support::Result<ClipboardBridgeHandle> start_system(const server::TextChannel::Sender& broadcast_tx);

// The feature offers the bridge as a ClipboardBridge service and keeps it in its own hold.
// Without a starter (or with a null bridge) the bridge is not running: "clipboard.update" is
// refused with "clipboard_unavailable", no entry is shared and consent reads as off.
std::shared_ptr<server::Feature> feature(Starter starter = {});

// The clipboard-sharing consent stored in privacy.json: its "clipboardSharing" member when that
// is a JSON boolean, false in every other case (no directory, no file, not JSON, ...). The
// feature starts its bridge with it.
bool read_clipboard_consent();

// The consent flag of the program's bridge (false without one).
bool clipboard_sharing_enabled(const server::PairingAdmin& admin);
// Changes the consent from the desktop window: turning it off takes effect at once; then
// privacy.json is written in the configuration directory (created when missing) and the flag
// set. Answers the new flag, or "configuration directory unavailable" or the file system's
// error (the consent then stays as it was, or off when it was being turned off).
support::Result<bool> set_clipboard_sharing_enabled(const server::PairingAdmin& admin, bool enabled);

}  // namespace clipboard
