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

// Without a starter clipboard sharing is not part of the program: no row is registered, and
// the dispatcher refuses updates as unavailable.
std::shared_ptr<server::Feature> feature(Starter starter = {});

// The consent flag of the program's bridge (false without one).
bool clipboard_sharing_enabled(const server::PairingAdmin& admin);
// Changes the consent from the desktop window: turning it off takes effect at once; then
// privacy.json is written in the configuration directory (created when missing) and the flag
// set. Answers the new flag, or "configuration directory unavailable" or the file system's
// error (the consent then stays as it was, or off when it was being turned off).
support::Result<bool> set_clipboard_sharing_enabled(const server::PairingAdmin& admin, bool enabled);

}  // namespace clipboard
