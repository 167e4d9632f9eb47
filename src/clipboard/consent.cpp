// The clipboard-sharing consent as the desktop window changes it: the bridge's flag and
// privacy.json in the configuration directory.
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clipboard/clipboard.h"
#include "clipboard/front.h"
#include "server/config.h"
#include "support/json.h"
#include "support/private_file.h"

namespace clipboard {

// A FIFO, socket or directory under the name reads as unreadable: off.
bool read_clipboard_consent() {
  auto dir = server::config_dir();
  if (!dir) return false;
  auto text = support::read_file(*dir / server::kPrivacyFile);
  if (!text) return false;
  auto parsed = support::parse_json(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("clipboardSharing");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

namespace {

// The program's running bridge, or null.
ClipboardBridgeHandle running_bridge(const server::PairingAdmin& admin) {
  if (!admin.state.features) return nullptr;
  auto front = admin.state.features->services().find<ClipboardFront>();
  return front ? front->running() : nullptr;
}

}  // namespace

bool clipboard_sharing_enabled(const server::PairingAdmin& admin) {
  ClipboardBridgeHandle bridge = running_bridge(admin);
  return bridge && bridge->enabled();
}

support::Result<bool> set_clipboard_sharing_enabled(const server::PairingAdmin& admin, bool enabled) {
  const ClipboardBridgeHandle bridge = running_bridge(admin);
  if (!bridge) return support::fail("clipboard sharing is unavailable");
  // Turning sharing off takes effect before anything can fail.
  if (!enabled) bridge->set_enabled(false);
  auto dir = server::config_dir();
  if (!dir) return support::fail("configuration directory unavailable");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return support::fail(ec.message());
  // A plain write (privacy.json holds no secret); a FIFO or socket under the name is refused.
  auto written = support::write_file(*dir / server::kPrivacyFile,
                                     enabled ? R"({"clipboardSharing":true})" : R"({"clipboardSharing":false})");
  if (!written) return support::fail(written.error());
  bridge->set_enabled(enabled);
  return enabled;
}

}  // namespace clipboard
