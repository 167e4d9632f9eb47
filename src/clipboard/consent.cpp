// The clipboard-sharing consent as the desktop window changes it: the bridge's flag and
// privacy.json in the configuration directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clipboard/clipboard.h"
#include "clipboard/front.h"
#include "server/config.h"
#include "support/json.h"
#include "support/private_file.h"

namespace clipboard {
namespace {

// A plain write of the whole file (privacy.json holds no secret).
support::Status write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return support::fail(std::strerror(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return support::fail(std::strerror(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return support::fail(std::strerror(errno));
  return support::ok();
}

}  // namespace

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
  auto written = write_whole_file(*dir / server::kPrivacyFile,
                                  enabled ? R"({"clipboardSharing":true})" : R"({"clipboardSharing":false})");
  if (!written) return support::fail(written.error());
  bridge->set_enabled(enabled);
  return enabled;
}

}  // namespace clipboard
