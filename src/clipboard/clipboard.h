// Clipboard sharing as a feature of the companion: it starts the clipboard bridge when the
// state bundle is built, with the consent stored in privacy.json, and answers
// "clipboard.update".
#pragma once

#include <functional>
#include <memory>

#include "clipboard/clipboard_bridge.h"
#include "server/feature.h"

namespace clipboard {

// Starts the bridge, which pushes the Mac's clipboard on the given broadcast sender.
using Starter = std::function<support::Result<ClipboardBridgeHandle>(const server::TextChannel::Sender& broadcast_tx)>;

// Without a starter clipboard sharing is not part of the program: no row is registered, and
// the dispatcher refuses updates as unavailable.
std::shared_ptr<server::Feature> feature(Starter starter = {});

}  // namespace clipboard
