#include "cable_transport/cable_diagnostics.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <utility>

#include "support/log.h"

namespace cable_transport {

namespace {

constexpr std::string_view kUsbTag = "[orbalune-usb] ";

struct DiagnosticsState {
  std::mutex mutex;
  CableDiagnostics record;
};

DiagnosticsState& state() {
  static DiagnosticsState s;
  return s;
}

// The label as it may appear in a log line (it comes from the link, but keep the line whole).
std::string label_for_log(std::string_view platform) { return support::escape(platform); }

}  // namespace

support::ordered_json to_json(const CableDiagnostics& d) {
  support::ordered_json j = support::ordered_json::object();
  j["iosBackendAvailable"] = d.ios_backend_available;
  j["iosDevices"] = d.ios_devices;
  j["iosActiveConnections"] = d.ios_active_connections;
  j["iosLastError"] = d.ios_last_error ? support::ordered_json(*d.ios_last_error) : support::ordered_json(nullptr);
  j["androidActiveConnections"] = d.android_active_connections;
  j["androidLastError"] =
      d.android_last_error ? support::ordered_json(*d.android_last_error) : support::ordered_json(nullptr);
  return j;
}

CableDiagnostics diagnostics() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.record;
}

void update_diagnostics(const std::function<void(CableDiagnostics&)>& change) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  change(s.record);
}

void record_android_error(std::string_view text) {
  update_diagnostics([&](CableDiagnostics& d) { d.android_last_error = std::string(text); });
}

void record_ios_error(std::string_view text) {
  update_diagnostics([&](CableDiagnostics& d) { d.ios_last_error = std::string(text); });
}

void reset_diagnostics_for_tests() {
  update_diagnostics([](CableDiagnostics& d) { d = CableDiagnostics{}; });
}

// ---- ActiveCableSession ----------------------------------------------------------------------

ActiveCableSession ActiveCableSession::begin(std::string platform) {
  update_diagnostics([&](CableDiagnostics& d) {
    if (platform == "android") {
      ++d.android_active_connections;
      d.android_last_error.reset();
    } else if (platform == "ios") {
      ++d.ios_active_connections;
      d.ios_last_error.reset();
    }
  });
  support::log_line(kUsbTag, label_for_log(platform) + " authenticated cable session active");
  return ActiveCableSession(std::move(platform));
}

ActiveCableSession::ActiveCableSession(ActiveCableSession&& other) noexcept
    : platform_(std::move(other.platform_)), active_(std::exchange(other.active_, false)) {}

ActiveCableSession::~ActiveCableSession() {
  if (!active_) return;
  update_diagnostics([&](CableDiagnostics& d) {
    if (platform_ == "android") {
      if (d.android_active_connections > 0) --d.android_active_connections;
    } else if (platform_ == "ios") {
      if (d.ios_active_connections > 0) --d.ios_active_connections;
    }
  });
  support::log_line(kUsbTag, label_for_log(platform_) + " authenticated cable session closed");
}

}  // namespace cable_transport
