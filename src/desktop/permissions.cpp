#include "desktop/permissions.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/bundle.h"
#include "platform/process.h"
#include "support/private_file.h"
#include "support/utf8.h"

#ifndef ORBALUNE_APP_ID_PREFIX
#define ORBALUNE_APP_ID_PREFIX "com.orbalune"
#endif

namespace desktop {
namespace {

support::Status open_location(std::string_view location, std::string_view label) {
  const std::vector<std::string> args{std::string(location)};
  if (auto started = platform::process::start("/usr/bin/open", args); !started)
    return support::fail("could not open " + std::string(label) + ": " + started.error());
  return {};
}

}  // namespace

std::string bundle_identifier() { return std::string(ORBALUNE_APP_ID_PREFIX) + ".desktop"; }

bool valid_bundle_identifier(std::string_view id) {
  if (id.empty() || id.find('.') == std::string_view::npos) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

support::Status open_accessibility_settings() { return open_location(kAccessibilitySettings, "Accessibility settings"); }

support::Status open_screen_capture_settings() {
  return open_location(kScreenCaptureSettings, "Screen Recording settings");
}

support::Status reset_accessibility(std::string_view bundle_id) {
  if (!valid_bundle_identifier(bundle_id)) return support::fail("invalid Orbalune bundle identifier");
  const std::vector<std::string> args{"reset", "Accessibility", std::string(bundle_id)};
  platform::process::Options options;
  options.time_limit = kTccutilLimit;
  auto outcome = platform::process::run("/usr/bin/tccutil", args, options);
  if (!outcome) return support::fail("could not reset Orbalune Accessibility access: " + outcome.error());
  if (outcome->success()) return {};
  const std::string text(support::trim_unicode_space(support::utf8_lossy(outcome->stderr_text)));
  if (text.empty()) return support::fail("macOS could not reset Orbalune Accessibility access");
  return support::fail("macOS could not reset Orbalune Accessibility access: " + text);
}

support::Result<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return support::fail("neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base / "autostart" / (bundle_identifier() + ".desktop");
}

support::Result<std::string> autostart_exec(const std::filesystem::path& program) {
  const std::string text = program.string();
  if (!program.is_absolute()) return support::fail("the program path \"" + text + "\" is not absolute");
  if (!support::decode_utf8(text)) return support::fail("the program path is not UTF-8");
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return support::fail("the program path holds a control character");
    switch (c) {
      // Escaped for the quoting ("\$") and that backslash escaped for the file ("\\$").
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

support::Result<std::string> autostart_entry(const std::filesystem::path& program) {
  auto exec = autostart_exec(program);
  if (!exec) return support::fail(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orbalune\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

support::Result<bool> autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return support::fail("could not read startup setting: " + path.error());
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return support::fail("could not read startup setting: " + ec.message());
  return std::filesystem::exists(status);
}

support::Status set_autostart(bool enabled) {
  auto fail = [](const std::string& why) { return support::fail("could not update startup setting: " + why); };
  auto path = autostart_entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return {};
  }
  auto program = platform::bundle::executable_path();
  if (!program) return fail(program.error());
  auto text = autostart_entry(*program);
  if (!text) return fail(text.error());
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto written = support::write_private_file(*path, *text); !written) return fail(written.error());
  return {};
}

}  // namespace desktop
