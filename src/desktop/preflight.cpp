#include "desktop/preflight.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "cable_transport/usbmux_client.h"
#include "platform/accessibility.h"
#include "platform/bundle.h"
#include "support/utf8.h"

namespace desktop {
namespace {

using nlohmann::ordered_json;

ordered_json check(std::string_view id, std::string_view label, std::string_view detail, std::string_view state,
                   bool required) {
  ordered_json c;
  c["id"] = id;
  c["label"] = label;
  c["detail"] = detail;
  c["state"] = state;
  c["required"] = required;
  return c;
}

std::optional<long> leading_number(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view input_backend_name(InputBackend backend) {
  switch (backend) {
    case InputBackend::virtual_hid: return "virtualHid";
    case InputBackend::accessibility: return "accessibility";
    case InputBackend::none: return "none";
  }
  return "none";
}

ordered_json preflight_status(const PreflightProbes& p, bool services_started) {
  ordered_json checks = ordered_json::array();
  if (p.requires_installation)
    checks.push_back(check("installation", "Installed application",
                           "Move Orbalune to Applications and open that copy so macOS permissions remain attached after "
                           "updates.",
                           "needsAction", true));
  else
    checks.push_back(check("installation", "Installed application",
                           "Orbalune is running from a stable installed location.", "ready", true));

  switch (p.input) {
    case InputBackend::virtual_hid:
      checks.push_back(check("input", "Keyboard and pointer control",
                             "Virtual HID is ready. Accessibility access is not required.", "ready", true));
      break;
    case InputBackend::accessibility:
      checks.push_back(
          check("input", "Keyboard and pointer control", "Legacy Accessibility input is ready.", "ready", true));
      break;
    case InputBackend::none:
      checks.push_back(check("input", "Keyboard and pointer control",
                             "Grant Accessibility access so Orbalune can control this Mac when Virtual HID is "
                             "unavailable.",
                             "needsAction", true));
      break;
  }

  std::string usb = p.usb_connections != 0
                        ? "A device is connected over USB."
                        : "No device is connected over USB yet. Connect a data cable, unlock the device, and open "
                          "Orbalune on it. For a new device, select Add a device.";
  usb += p.apple_usb_service
             ? " Apple USB support is available. Tap Trust on your iPhone or iPad if prompted."
             : " Apple USB service is unavailable. Check whether Finder detects your unlocked device, then restart "
               "Orbalune.";
  usb += " Android USB access is set up. Approve the accessory prompt on Android if asked.";
  checks.push_back(check("usb", "USB device support", usb, p.usb_connections != 0 ? "ready" : "pending", false));

  if (!p.lan_addresses.empty())
    checks.push_back(check("network", "Local network",
                           "LAN address " + p.lan_addresses.front() +
                               " is available. Devices must be on the same local network.",
                           "ready", false));
  else
    checks.push_back(check("network", "Local network",
                           "No LAN address is available. Connect to Wi-Fi or Ethernet for wireless pairing; USB "
                           "controls remain available.",
                           "needsAction", false));

  switch (p.screen_capture) {
    case ScreenCaptureState::ready:
      checks.push_back(
          check("screenCapture", "Screen Recording", "Screen capture is ready for Second Screen.", "ready", false));
      break;
    case ScreenCaptureState::needs_action:
      checks.push_back(check("screenCapture", "Screen Recording",
                             "Allow Screen Recording to stream a Mac display with Second Screen. Other Orbalune "
                             "features remain available.",
                             "needsAction", false));
      break;
    case ScreenCaptureState::unavailable:
      checks.push_back(check("screenCapture", "Screen Recording",
                             "Orbalune could not check Screen Recording access. Retry the checks or restart Orbalune.",
                             "unavailable", false));
      break;
  }

  if (services_started)
    checks.push_back(check("connections", "Local and USB connections",
                           "Local connection services are running. USB and discovery also depend on device drivers "
                           "and network access.",
                           "ready", true));
  else
    checks.push_back(check("connections", "Local and USB connections",
                           "Connection services start only after this preflight. macOS may then ask for Local "
                           "Network access.",
                           "pending", true));

  ordered_json status;
  status["developmentMode"] = false;
  status["platform"] = "macos";
  status["servicesStarted"] = services_started;
  status["canStart"] = p.input != InputBackend::none && !p.requires_installation;
  status["checks"] = std::move(checks);
  return status;
}

ordered_json accessibility_status(InputBackend backend, bool requires_installation) {
  ordered_json s;
  s["supported"] = true;
  s["granted"] = backend != InputBackend::none;
  s["requiresInstallation"] = requires_installation;
  s["inputBackend"] = input_backend_name(backend);
  return s;
}

bool screen_capture_permission_required(const std::optional<std::string>& product_version) {
  if (!product_version) return true;
  const std::string_view text = trim(*product_version);
  const std::size_t dot = text.find('.');
  const auto major = leading_number(text.substr(0, dot));
  if (!major) return true;
  if (*major != 10) return *major > 10;
  if (dot == std::string_view::npos) return true;
  const std::string_view rest = text.substr(dot + 1);
  const auto minor = leading_number(rest.substr(0, rest.find('.')));
  return !minor || *minor > 14;
}

ScreenCaptureState screen_capture_state(bool functions_available, bool granted, bool permission_required) {
  if (functions_available) return granted ? ScreenCaptureState::ready : ScreenCaptureState::needs_action;
  return permission_required ? ScreenCaptureState::unavailable : ScreenCaptureState::ready;
}

bool requires_installation(const support::Result<std::filesystem::path>& executable,
                           const std::function<bool(const std::filesystem::path&)>& read_only) {
  if (!executable) return false;
  const std::string text = executable->string();
  if (!support::decode_utf8(text)) return false;
  if (text.find('\0') == std::string::npos && read_only && read_only(*executable)) return true;
  return text.find("/AppTranslocation/") != std::string::npos;
}

bool requires_installation() {
  return requires_installation(platform::bundle::executable_path(), platform::bundle::on_read_only_volume);
}

InputBackend probe_input_backend(const KeyboardProbe& keyboard, bool prompt) {
  if (keyboard.ready_without_input && keyboard.ready_without_input()) return InputBackend::virtual_hid;
  if (keyboard.send_empty_report && keyboard.send_empty_report()) return InputBackend::virtual_hid;
  return platform::accessibility::is_trusted(prompt) ? InputBackend::accessibility : InputBackend::none;
}

bool unix_socket_accepts(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool apple_usb_service_reachable() {
  auto path = cable_transport::usbmux::service_socket_path();
  return path && unix_socket_accepts(*path);
}

}  // namespace desktop
