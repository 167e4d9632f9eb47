#include "camera_extension/camera_extension.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "platform/bundle.h"
#include "platform/sysext.h"
#include "platform/system_info.h"
#include "support/clock.h"
#include "support/thread.h"

#ifndef ORBALUNE_APP_ID_PREFIX
#define ORBALUNE_APP_ID_PREFIX "com.orbalune"
#endif

extern char** environ;

namespace camera_extension {
namespace {

constexpr const char* kReadyToEnable = "Orbalune Camera is ready to be enabled.";
constexpr const char* kNeedsNewerMacos = "Orbalune Camera requires macOS 12.3 or later.";
constexpr const char* kAvailableMessage = "Orbalune Camera is enabled and available to video apps.";
constexpr const char* kInstallSigned = "Install the signed Orbalune app in Applications to enable the virtual webcam.";
constexpr double kProbeTrusted = 8.0;
constexpr double kProbeSpacing = 3.0;
constexpr double kRefreshSpacing = 3.0;
constexpr double kServiceGrace = 15.0;

// Passes the system's answers on to the extension state, for as long as that exists.
class RequestDelegate final : public platform::sysext::Delegate {
 public:
  explicit RequestDelegate(std::weak_ptr<CameraExtension> owner) : owner_(std::move(owner)) {}
  void needs_user_approval() override {
    if (auto o = owner_.lock()) o->on_needs_approval();
  }
  void finished(bool needs_reboot) override {
    if (auto o = owner_.lock()) o->on_finished(needs_reboot);
  }
  void failed(std::string description) override {
    if (auto o = owner_.lock()) o->on_failed(std::move(description));
  }
  void found_properties(std::vector<platform::sysext::ExtensionProperties> properties) override {
    if (auto o = owner_.lock()) o->on_properties(properties);
  }

 private:
  std::weak_ptr<CameraExtension> owner_;
};

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view status_name(std::int32_t code) {
  switch (code) {
    case kUnsupported: return "unsupported";
    case kNotBundled: return "notBundled";
    case kReadyToActivate: return "readyToActivate";
    case kActivating: return "activating";
    case kNeedsApproval: return "needsApproval";
    case kReady: return "ready";
    case kNeedsRestart: return "needsRestart";
    case kFailed: return "failed";
    case kUpdateAvailable: return "updateAvailable";
    case kServiceUnavailable: return "serviceUnavailable";
    case kWaitingForService: return "waitingForService";
    default: return "unknown";
  }
}

nlohmann::ordered_json to_ordered_json(const CameraExtensionDiagnostics& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["macosMajorVersion"] = d.macos_major_version;
  j["supported"] = d.supported;
  j["bundled"] = d.bundled;
  j["available"] = d.available;
  j["status"] = d.status;
  j["message"] = d.message;
  return j;
}

std::string extension_identifier() { return std::string(ORBALUNE_APP_ID_PREFIX) + ".desktop.cameraextension"; }

std::optional<std::filesystem::path> find_probe() {
  const auto dir = platform::bundle::executable_dir();
  for (const auto& candidate : {dir / "OrbaluneCameraDiscovery", dir / ".." / "Resources" / "OrbaluneCameraDiscovery"})
    if (is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<bool> run_probe(const std::filesystem::path& probe) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing of ours beyond the three streams reaches the probe, sockets least of all.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string path = probe.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == 0) return true;
  if (WEXITSTATUS(status) == 2) return false;
  return std::nullopt;
}

CameraExtension::CameraExtension(Options options) : options_(std::move(options)) {}

CameraExtension::~CameraExtension() { close_probes(); }

std::shared_ptr<CameraExtension> CameraExtension::create(Options options) {
  return std::shared_ptr<CameraExtension>(new CameraExtension(std::move(options)));
}

void CameraExtension::open_probes() {
  std::lock_guard lock(probe_mutex_);
  probes_closed_ = false;
}

void CameraExtension::close_probes() {
  std::thread running;
  {
    std::lock_guard lock(probe_mutex_);
    probes_closed_ = true;
    running = std::move(probe_thread_);
  }
  if (running.joinable()) running.join();
}

bool CameraExtension::start_probe(std::function<void()> work) {
  std::thread previous;
  bool started = false;
  {
    std::lock_guard lock(probe_mutex_);
    if (probes_closed_) return false;
    // One run at a time: the previous one has cleared its pending flag, its last step.
    previous = std::move(probe_thread_);
    try {
      probe_thread_ = std::thread([work = std::move(work)] {
        support::set_current_thread_name("orbalune-camera-discovery");
        work();
      });
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (previous.joinable()) previous.join();
  return started;
}

double CameraExtension::now() const {
  return std::chrono::duration<double>(support::steady_now().time_since_epoch()).count();
}

std::pair<unsigned, unsigned> CameraExtension::os_version() const {
  auto text = platform::os_version();
  if (!text) return {0, 0};
  unsigned parts[2] = {0, 0};
  const char* p = text->data();
  const char* end = p + text->size();
  for (int i = 0; i < 2 && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) return i == 0 ? std::pair{0u, 0u} : std::pair{parts[0], 0u};
    p = next;
    if (p < end && *p == '.') ++p;
    else break;
  }
  return {parts[0], parts[1]};
}

std::uint32_t CameraExtension::os_major_version() const { return os_version().first; }

bool CameraExtension::supported() const {
  auto [major, minor] = os_version();
  return major > 12 || (major == 12 && minor >= 3);
}

bool CameraExtension::bundled() const { return platform::bundle::camera_extension_bundled(); }

bool CameraExtension::available() {
  if (!supported()) return false;
  {
    std::lock_guard lock(mutex_);
    if (discovery_valid_ && now() - discovery_updated_ < kProbeTrusted) return discovery_available_;
  }
  return virtual_camera_alive(options_.devices);
}

void CameraExtension::set_state(std::int32_t code, std::string message) {
  std::lock_guard lock(mutex_);
  state_ = code;
  message_ = std::move(message);
}

void CameraExtension::observe_registration(bool enabled) {
  std::lock_guard lock(mutex_);
  if (enabled && !registration_observed_) registration_deadline_ = now() + kServiceGrace;
  if (!enabled) registration_deadline_ = 0;
  registration_observed_ = enabled;
}

void CameraExtension::update_registration_status(bool is_available) {
  std::lock_guard lock(mutex_);
  if (is_available) return set_state(kReady, kAvailableMessage);
  if (registration_observed_ && registration_deadline_ > now())
    return set_state(kWaitingForService,
                     "macOS approved Orbalune Camera. Waiting for its camera service to start; this is checked "
                     "automatically.");
  if (os_major_version() >= 15)
    return set_state(kServiceUnavailable,
                     "macOS enabled Orbalune Camera, but its camera service is unavailable. In System Settings > "
                     "General > Login Items & Extensions > Camera Extensions, turn Orbalune off and on, then wait a "
                     "few seconds. If it stays unavailable, quit and reopen Orbalune and your video app. Restart "
                     "this Mac only if that does not help.");
  set_state(kServiceUnavailable,
            "macOS enabled Orbalune Camera, but its camera service is unavailable. Reopen Orbalune and your video "
            "app. If it stays unavailable, save your work and restart this Mac.");
}

std::string CameraExtension::approval_message() const {
  const unsigned major = os_major_version();
  return std::string("Approve Orbalune Camera in ") + (major >= 13 ? "System Settings" : "System Preferences") +
         ", then return to Orbalune.";
}

std::int32_t CameraExtension::state() {
  if (!supported()) return kUnsupported;
  std::lock_guard lock(mutex_);
  switch (state_) {
    case kActivating:
    case kNeedsApproval:
    case kNeedsRestart:
    case kFailed:
    case kUpdateAvailable:
      return state_;
    default:
      break;
  }
  if (available()) {
    set_state(kReady, kAvailableMessage);
    return kReady;
  }
  if (registration_observed_ && (state_ == kReady || state_ == kServiceUnavailable || state_ == kWaitingForService))
    update_registration_status(false);
  if (!bundled()) return kNotBundled;
  return state_;
}

std::string CameraExtension::message() {
  if (!supported()) return kNeedsNewerMacos;
  if (bundled() || available()) {
    std::lock_guard lock(mutex_);
    return message_;
  }
  return kInstallSigned;
}

CameraExtensionDiagnostics CameraExtension::diagnostics() {
  CameraExtensionDiagnostics d;
  d.supported = supported();
  d.bundled = bundled();
  d.available = available();
  d.status = std::string(status_name(state()));
  d.macos_major_version = os_major_version();
  d.message = message();
  return d;
}

void CameraExtension::refresh_discovery() {
  auto probe = options_.probe_path ? options_.probe_path() : std::nullopt;
  if (!probe) return;
  {
    std::lock_guard lock(mutex_);
    if (discovery_pending_ || (probed_once_ && now() - discovery_requested_ < kProbeSpacing)) return;
    discovery_pending_ = true;
    probed_once_ = true;
    discovery_requested_ = now();
  }
  // The run refers to this extension, which outlives it (see Options::background).
  auto work = [this, probe = *probe, run = options_.run_probe] {
    const std::optional<bool> result = run ? run(probe) : std::nullopt;
    std::lock_guard lock(mutex_);
    if (result) {
      discovery_valid_ = true;
      discovery_available_ = *result;
      discovery_updated_ = now();
    }
    discovery_pending_ = false;
  };
  if (options_.background) {
    options_.background(std::move(work));
  } else if (!start_probe(std::move(work))) {
    std::lock_guard lock(mutex_);
    discovery_pending_ = false;
  }
}

CameraExtensionDiagnostics CameraExtension::refresh() {
  refresh_discovery();
  [&] {
    if (!supported()) return set_state(kUnsupported, kNeedsNewerMacos);
    {
      std::lock_guard lock(mutex_);
      if (state_ == kActivating || state_ == kNeedsRestart || state_ == kFailed) return;
    }
    if (!bundled() && available()) return set_state(kReady, kAvailableMessage);
    {
      std::lock_guard lock(mutex_);
      if (state_ == kActivating || (refreshed_once_ && now() - last_refresh_ < kRefreshSpacing)) return;
      refreshed_once_ = true;
      last_refresh_ = now();
    }
    auto delegate = std::make_shared<RequestDelegate>(weak_from_this());
    platform::sysext::submit_properties(extension_identifier(), std::move(delegate));
  }();
  return diagnostics();
}

support::Result<CameraExtensionDiagnostics> CameraExtension::activate() {
  if (!supported()) return support::fail(kNeedsNewerMacos);
  if (!bundled())
    return support::fail("Camera installation requires a signed Orbalune app containing the camera extension in "
                         "/Applications.");
  if (!platform::bundle::app_path().string().starts_with("/Applications/"))
    return support::fail("Move Orbalune to /Applications before enabling its camera extension.");
  set_state(kActivating, "Waiting for macOS to enable Orbalune Camera.");
  platform::sysext::submit_activation(extension_identifier(), std::make_shared<RequestDelegate>(weak_from_this()));
  return diagnostics();
}

support::Status CameraExtension::open_settings() {
  const std::string url = os_major_version() >= 15
                              ? "x-apple.systempreferences:com.apple.LoginItems-Settings.extension?ExtensionItems"
                              : "x-apple.systempreferences:com.apple.preference.security?Security";
  auto status = platform::workspace::open_url(url);
  if (!status) return support::fail("Could not open System Settings: " + status.error());
  if (*status != 0) return support::fail("Could not open System Settings. Open it from the Apple menu.");
  return {};
}

void CameraExtension::on_needs_approval() { set_state(kNeedsApproval, approval_message()); }

void CameraExtension::on_finished(bool needs_reboot) {
  if (needs_reboot) return set_state(kNeedsRestart, "Restart this Mac to finish enabling Orbalune Camera.");
  observe_registration(true);
  refresh_discovery();
  update_registration_status(available());
}

void CameraExtension::on_failed(std::string description) { set_state(kFailed, std::move(description)); }

void CameraExtension::on_properties(const std::vector<platform::sysext::ExtensionProperties>& found) {
  std::lock_guard lock(mutex_);
  if (state_ == kActivating || state_ == kNeedsRestart || state_ == kFailed) return;
  const std::string id = extension_identifier();
  const platform::sysext::ExtensionProperties* pick = nullptr;
  for (const auto& f : found) {
    if (f.bundle_id != id || f.uninstalling) continue;
    if (!pick || (f.enabled && !pick->enabled) ||
        (f.enabled == pick->enabled && f.awaiting_approval && !pick->awaiting_approval))
      pick = &f;
  }
  if (!pick) {
    observe_registration(false);
    if (bundled()) set_state(kReadyToActivate, kReadyToEnable);
    return;
  }
  observe_registration(pick->enabled && !pick->awaiting_approval);
  if (pick->awaiting_approval) return set_state(kNeedsApproval, approval_message());
  if (pick->enabled) {
    auto version = platform::bundle::camera_extension_info("CFBundleVersion");
    auto short_version = platform::bundle::camera_extension_info("CFBundleShortVersionString");
    if (version && short_version && (*version != pick->bundle_version || *short_version != pick->short_version))
      return set_state(kUpdateAvailable, "Update Orbalune Camera to use the component included in this app.");
    return update_registration_status(available());
  }
  set_state(kReadyToActivate, "Orbalune Camera is installed but not enabled.");
}

}  // namespace camera_extension
