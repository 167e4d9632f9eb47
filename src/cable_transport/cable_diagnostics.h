// The cable transport's status record: whether the iOS USB multiplexing service answered, how
// many iOS devices are attached, how many cable sessions are authenticated per platform and the
// last error per platform. One record per process behind its own lock; the Android watcher,
// the accessory sessions, the iOS link and the cable sessions write it, the desktop's
// "usb_connection_status" command reads it. The lock is held for one change or one copy only
// and no other lock is taken inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace cable_transport {

struct CableDiagnostics {
  bool ios_backend_available = false;
  std::uint64_t ios_devices = 0;
  std::uint64_t ios_active_connections = 0;
  std::optional<std::string> ios_last_error;
  std::uint64_t android_active_connections = 0;
  std::optional<std::string> android_last_error;

  bool operator==(const CableDiagnostics&) const = default;
};

// {"iosBackendAvailable","iosDevices","iosActiveConnections","iosLastError",
//  "androidActiveConnections","androidLastError"} in this order; a missing error is null.
support::ordered_json to_json(const CableDiagnostics& d);

// A copy of the record.
CableDiagnostics diagnostics();

// Applies one change to the record under its lock. `change` must not block or take locks.
void update_diagnostics(const std::function<void(CableDiagnostics&)>& change);

// The writers' changes, one per event.
void record_android_error(std::string_view text);
void record_ios_error(std::string_view text);

// Puts the record back to its initial values. Tests only: the program never resets it.
void reset_diagnostics_for_tests();

// One authenticated cable session counted in the record for as long as it lives: begin()
// counts it for "android" or "ios" (and clears that platform's last error) and logs
// "[orbalune-usb] <platform> authenticated cable session active"; the destructor takes the
// count back (never below 0) and logs "... closed". Other platform labels count nothing but
// still log. Neither copied nor shared.
class ActiveCableSession {
 public:
  static ActiveCableSession begin(std::string platform);

  ActiveCableSession(const ActiveCableSession&) = delete;
  ActiveCableSession& operator=(const ActiveCableSession&) = delete;
  ActiveCableSession(ActiveCableSession&& other) noexcept;
  ActiveCableSession& operator=(ActiveCableSession&&) = delete;
  ~ActiveCableSession();

  const std::string& platform() const { return platform_; }

 private:
  explicit ActiveCableSession(std::string platform) : platform_(std::move(platform)), active_(true) {}
  std::string platform_;
  bool active_ = false;
};

}  // namespace cable_transport
