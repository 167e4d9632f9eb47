// The set-up report the web UI shows before it starts the connection services, and the probes
// it and the permission commands share: whether the application must first be moved to a
// stable place, and which input backend can be used.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace desktop {

// ---- The report --------------------------------------------------------------------------

enum class InputBackend { virtual_hid, accessibility, none };
// "virtualHid", "accessibility", "none".
std::string_view input_backend_name(InputBackend backend);

enum class ScreenCaptureState { ready, needs_action, unavailable };

// What the live probes found; the report is a pure function of it.
struct PreflightProbes {
  bool requires_installation = false;
  InputBackend input = InputBackend::none;
  std::uint64_t usb_connections = 0;  // authenticated iOS and Android cable sessions
  bool apple_usb_service = false;     // the USB multiplexing service's socket took a connection
  std::vector<std::string> lan_addresses;
  ScreenCaptureState screen_capture = ScreenCaptureState::ready;
};

// StartupPreflightStatus {"developmentMode","platform","servicesStarted","canStart","checks"}
// with the six checks {"id","label","detail","state","required"} in the order installation,
// input, usb, network, screenCapture, connections.
nlohmann::ordered_json preflight_status(const PreflightProbes& probes, bool services_started);

// AccessibilityStatus {"supported","granted","requiresInstallation","inputBackend"}.
nlohmann::ordered_json accessibility_status(InputBackend backend, bool requires_installation);

// Whether a system without the two Screen Recording functions needs the permission, from the
// output of "sw_vers -productVersion" (none when the tool could not run or failed): versions
// above 10, and 10 with a minor part above 14, missing or not a number, need it; below 10, and
// 10.14 or lower, do not; anything unreadable counts as needing it.
bool screen_capture_permission_required(const std::optional<std::string>& product_version);

// The Screen Recording check: the functions' answer when they exist, else "ready" when no
// permission is needed and "unavailable" when it cannot be checked.
ScreenCaptureState screen_capture_state(bool functions_available, bool granted, bool permission_required);

// ---- Probes ----------------------------------------------------------------------------------

// Whether the running executable sits where the permissions would not stay attached to it: on a
// read-only volume (a disk image) or under a translocated path ("/AppTranslocation/"). False
// when its path is unknown or not UTF-8.
bool requires_installation();
bool requires_installation(const support::Result<std::filesystem::path>& executable,
                           const std::function<bool(const std::filesystem::path&)>& read_only);

// How the input probe reaches the virtual keyboard: whether its helper runs (asks nothing),
// and an empty report that starts it (true when written). Empty functions: no keyboard.
struct KeyboardProbe {
  std::function<bool()> ready_without_input;
  std::function<bool()> send_empty_report;
};

// The input backend: "virtualHid" when the keyboard helper runs (nothing is sent, so the keys a
// device holds stay held) or when an empty report starts it; else the Accessibility trust
// (prompting when asked); else none.
InputBackend probe_input_backend(const KeyboardProbe& keyboard, bool prompt);

// Whether a stream connection to the USB multiplexing service's socket can be opened (it is
// closed at once): USBMUXD_SOCKET_ADDRESS "UNIX:<path>", else /var/run/usbmuxd.
bool apple_usb_service_reachable();
bool unix_socket_accepts(const std::string& path);

}  // namespace desktop
