// The camera system extension: asking macOS to activate it, following the system's answers,
// finding out whether the virtual camera device is registered and alive (in process and with
// the discovery probe), and reporting all of it as one state with a message for people.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "camera_extension/device_query.h"
#include "platform/sysext.h"
#include "support/result.h"

namespace camera_extension {

// The extension's states.
enum State : std::int32_t {
  kUnsupported = 0,
  kNotBundled = 1,
  kReadyToActivate = 2,
  kActivating = 3,
  kNeedsApproval = 4,
  kReady = 5,
  kNeedsRestart = 6,
  kFailed = 7,
  kUpdateAvailable = 8,
  kServiceUnavailable = 9,
  kWaitingForService = 10,
};

// "unsupported", "notBundled", ...; "unknown" for any other code.
std::string_view status_name(std::int32_t code);

struct CameraExtensionDiagnostics {
  std::uint32_t macos_major_version = 0;
  bool supported = false;
  bool bundled = false;
  bool available = false;
  std::string status = "readyToActivate";
  std::string message = "Orbalune Camera is ready to be enabled.";

  bool operator==(const CameraExtensionDiagnostics&) const = default;
};

nlohmann::ordered_json to_ordered_json(const CameraExtensionDiagnostics& d);

// The extension identifier: the application identifier prefix and ".desktop.cameraextension".
std::string extension_identifier();

// Where the discovery probe lies: beside this executable, else in "../Resources" from there;
// none when neither is an executable file.
std::optional<std::filesystem::path> find_probe();

// Runs the probe once: no arguments, standard streams on the null device, no other descriptor
// inherited; polled every 0.1 s and killed after 2 s, always reaped. True for exit status 0,
// false for 2, none for anything else (a kill, another status, a failed start).
std::optional<bool> run_probe(const std::filesystem::path& probe);

class CameraExtension : public std::enable_shared_from_this<CameraExtension> {
 public:
  using ProbeRunner = std::function<std::optional<bool>(const std::filesystem::path&)>;
  using Background = std::function<void(std::function<void()>)>;
  struct Options {
    DeviceQueries devices;
    // Finds the probe; none means there is none to run.
    std::function<std::optional<std::filesystem::path>()> probe_path = find_probe;
    ProbeRunner run_probe = camera_extension::run_probe;
    // Runs probe work off the caller's thread; the work refers to the extension, so it must
    // have run before the extension goes. The default is a thread of the extension's own,
    // joined by close_probes() and at the extension's end.
    Background background;
  };

  static std::shared_ptr<CameraExtension> create(Options options);
  static std::shared_ptr<CameraExtension> create() { return create(Options{}); }
  ~CameraExtension();
  CameraExtension(const CameraExtension&) = delete;
  CameraExtension& operator=(const CameraExtension&) = delete;

  // close_probes() waits for the probe run under way (at most the probe's 2 seconds) and
  // starts none until open_probes(); meanwhile the last answer the probe gave stands.
  void open_probes();
  void close_probes();

  // The status record: supported, bundled, available, state and version, then the message.
  CameraExtensionDiagnostics diagnostics();
  // Starts a probe run and a properties request when they are due, then diagnostics().
  CameraExtensionDiagnostics refresh();
  // Submits the activation request; its answers come later. The refusal says why.
  support::Result<CameraExtensionDiagnostics> activate();
  // Opens the System Settings pane where camera extensions are switched on.
  support::Status open_settings();

  // The parts of the status.
  std::uint32_t os_major_version() const;
  bool supported() const;
  bool bundled() const;
  bool available();
  std::int32_t state();
  std::string message();

  // The system's answers (normally from the request delegate on the main queue).
  void on_needs_approval();
  void on_finished(bool needs_reboot);
  void on_failed(std::string description);
  void on_properties(const std::vector<platform::sysext::ExtensionProperties>& found);

 private:
  explicit CameraExtension(Options options);
  double now() const;
  std::pair<unsigned, unsigned> os_version() const;
  void set_state(std::int32_t code, std::string message);
  void observe_registration(bool enabled);
  void update_registration_status(bool available);
  void refresh_discovery();
  // Starts the default background's thread for `work`; false when probes are closed or the
  // thread could not start.
  bool start_probe(std::function<void()> work);
  std::string approval_message() const;

  Options options_;
  // The probe thread of the default background (one run at a time) and whether probes may
  // start; behind their own lock, since a run takes mutex_ at its end.
  std::mutex probe_mutex_;
  std::thread probe_thread_;
  bool probes_closed_ = false;
  std::recursive_mutex mutex_;
  std::int32_t state_ = kReadyToActivate;
  std::string message_ = "Orbalune Camera is ready to be enabled.";
  bool registration_observed_ = false;
  double registration_deadline_ = 0;
  bool discovery_pending_ = false;
  double discovery_requested_ = 0;
  bool discovery_valid_ = false;
  bool discovery_available_ = false;
  double discovery_updated_ = 0;
  double last_refresh_ = 0;
  bool refreshed_once_ = false;
  bool probed_once_ = false;
};

using CameraExtensionHandle = std::shared_ptr<CameraExtension>;

}  // namespace camera_extension
