// The clipboard bridge as the clipboard feature offers it: the bridge while it runs, else the
// answers of a bridge that is not running (sharing off, no entry, "clipboard_unavailable").
// The feature keeps it for the life of the program and offers it in the service registry as
// clipboard::ClipboardBridge and as itself, for the consent of the desktop window.
#pragma once

#include <mutex>
#include <utility>

#include "clipboard/clipboard_bridge.h"

namespace clipboard {

class ClipboardFront final : public ClipboardBridge {
 public:
  void set_enabled(bool enabled) override {
    if (ClipboardBridgeHandle bridge = running()) bridge->set_enabled(enabled);
  }
  bool enabled() const override {
    ClipboardBridgeHandle bridge = running();
    return bridge && bridge->enabled();
  }
  std::optional<std::string> latest_message() const override {
    ClipboardBridgeHandle bridge = running();
    return bridge ? bridge->latest_message() : std::nullopt;
  }
  support::Status apply_remote(std::string_view id, std::string_view text, std::string_view source) override {
    ClipboardBridgeHandle bridge = running();
    return bridge ? bridge->apply_remote(id, text, source) : support::fail("clipboard_unavailable");
  }

  // The bridge while it runs, or null.
  ClipboardBridgeHandle running() const {
    std::lock_guard lock(mutex_);
    return bridge_;
  }
  void set_running(ClipboardBridgeHandle bridge) {
    ClipboardBridgeHandle previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(bridge_, std::move(bridge));
  }

 private:
  mutable std::mutex mutex_;
  ClipboardBridgeHandle bridge_;
};

}  // namespace clipboard
