// The clipboard-sharing bridge as the server sees it: a cheap-to-copy handle (shared_ptr) over
// the thread "Orbalune-Clipboard", which watches the pasteboard and pushes "clipboard.update"
// messages on the text broadcast channel it was started with.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/broadcast.h"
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

// Texts above this many bytes are never shared, in either direction.
inline constexpr std::size_t kMaxTextBytes = 262'144;
inline constexpr std::size_t kMinIdBytes = 8;
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::chrono::milliseconds kPollPeriod{180};
inline constexpr std::chrono::milliseconds kReplyLimit{600};

// One shared clipboard text: source "desktop" for text copied on the Mac, "android" or "ios"
// for text from a device ("desktop" is also accepted from devices).
struct ClipboardEntry {
  std::string id;
  std::string text;
  std::string source;
};

// The entry as a "clipboard.update" message in compact JSON (keys sorted: id, source, text,
// type).
std::string encode_update(const ClipboardEntry& entry);

// The pasteboard as the clipboard thread uses it; only that thread calls it.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // The current plain text, or none (also when the read failed).
  virtual std::optional<std::string> get_text() = 0;
  // False when the pasteboard refused the text.
  virtual bool set_text(std::string_view text) = 0;
};

// The Mac's general pasteboard.
std::unique_ptr<ClipboardAccess> system_clipboard();

struct BridgeOptions {
  std::chrono::milliseconds poll_period = kPollPeriod;
  std::chrono::milliseconds reply_limit = kReplyLimit;
};

using Broadcaster = support::Broadcast<std::string>::Sender;

// Starts the thread "Orbalune-Clipboard" on the system pasteboard: it applies device texts,
// and while consent is on publishes text copied on the Mac, as "clipboard.update" messages on
// `broadcast_tx`. Consent starts off. The thread ends when the last copy of the handle goes.
// Fails only when the thread cannot be started: "failed to start clipboard bridge".
support::Result<ClipboardBridgeHandle> start(Broadcaster broadcast_tx);
support::Result<ClipboardBridgeHandle> start_with_backend(Broadcaster broadcast_tx,
                                                          std::unique_ptr<ClipboardAccess> access,
                                                          BridgeOptions options = {});

}  // namespace clipboard
