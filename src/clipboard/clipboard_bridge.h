// The clipboard-sharing bridge as the server sees it: a cheap-to-copy handle (shared_ptr) over
// the thread "Orbalune-Clipboard", which watches the pasteboard and pushes "clipboard.update"
// messages on the text broadcast channel it was started with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace clipboard {

class ClipboardBridge {
 public:
  virtual ~ClipboardBridge() = default;

  // Sets the consent flag and forgets the latest clipboard entry.
  virtual void set_enabled(bool enabled) = 0;
  // True while clipboard sharing is on.
  virtual bool enabled() const = 0;
  // The latest entry as a complete "clipboard.update" message in compact JSON, only while
  // sharing is on and an entry exists.
  virtual std::optional<std::string> latest_message() const = 0;
  // Puts a device's text on the pasteboard while sharing is on; waits at most 600 ms for the
  // clipboard thread. The error is a code: "clipboard_sharing_disabled", "clipboard_too_large",
  // "invalid_clipboard_id", "invalid_clipboard_source" or "clipboard_unavailable".
  virtual support::Status apply_remote(std::string_view id, std::string_view text, std::string_view source) = 0;
};

using ClipboardBridgeHandle = std::shared_ptr<ClipboardBridge>;

}  // namespace clipboard
