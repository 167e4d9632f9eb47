#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <thread>

#include "server/state.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"
#include "virtual_camera/camera.h"
#include "server/run_context.h"

namespace virtual_camera {
namespace {

using support::json;

bool true_member(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> device_id_of(const server::CompanionState& state, std::string_view token) {
  auto model = state.lock_model();
  auto it = model->devices_by_token.find(std::string(token));
  if (it == model->devices_by_token.end()) return std::nullopt;
  return it->second.id;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// {"type":"camera.status","desktopOnly":true,...} for the desktop window.
void push_desktop_status(const server::CompanionState& state, Camera& camera) {
  auto bridge = camera.bridge();
  const auto source = bridge->source_token();
  const auto device_id = source ? device_id_of(state, *source) : std::nullopt;
  const VirtualCameraDiagnostics snapshot = bridge->diagnostics();
  const json head{{"type", "camera.status"},
                  {"desktopOnly", true},
                  {"active", snapshot.source_active},
                  {"sourceDeviceId", optional_text(device_id)}};
  server::broadcast_ordered(state, support::with_record(head, "diagnostics", to_ordered_json(snapshot)));
}

// A device reports its camera and asks to be (or stop being) the camera source.
boost::asio::awaitable<void> camera_status_row(const server::RunContext& ctx, CameraHandle camera,
                                               std::string_view token, const json& message) {
  auto bridge = camera->bridge();
  const bool requested = true_member(message, "active");
  bool started = false;
  if (requested && !camera->audio_installing() && bridge->claim_source(token)) {
    (void)bridge->confirm_source(token);
    started = true;
  }
  const bool was_source = bridge->is_source(token);
  if (!started) {
    camera->stop_audio(token);
    (void)bridge->stop_source(token);
  }
  const bool allowed = !(requested && !started);
  auto position = message.find("cameraPosition");
  server::broadcast(ctx.state, json{{"type", "camera.status"},
                                    {"targetToken", std::string(token)},
                                    {"active", started},
                                    {"cameraPosition", position != message.end() ? *position : json(nullptr)},
                                    {"audioVersion", 1},
                                    {"audioSupported", true},
                                    {"audioAvailable", camera->audio_available()},
                                    {"allowed", allowed},
                                    {"error", allowed ? json(nullptr) : json("camera_unavailable")}});

  bool settings_arrived = false;
  if (auto capture = message.find("capture"); capture != message.end()) {
    auto settings = CameraCaptureSettings::validated(*capture);
    if (settings) {
      settings_arrived = true;
      if (auto device_id = device_id_of(ctx.state, token)) bridge->update_capture_settings(*device_id, *settings, started);
    }
  }
  if (was_source || settings_arrived || started) push_desktop_status(ctx.state, *camera);
  co_return;
}

// What the feature's attach hands back: the camera's workers close when it goes.
class CameraWorkers {
 public:
  explicit CameraWorkers(CameraHandle camera) : camera_(std::move(camera)) { camera_->open_workers(); }
  CameraWorkers(const CameraWorkers&) = delete;
  CameraWorkers& operator=(const CameraWorkers&) = delete;
  ~CameraWorkers() { camera_->close_workers(); }

 private:
  CameraHandle camera_;
};

class CameraFeature final : public server::Feature {
 public:
  explicit CameraFeature(CameraHandle camera)
      : camera_(camera ? std::move(camera) : std::make_shared<Camera>()) {}

  std::string_view name() const override { return "camera"; }

  // Other features see the CameraService; the desktop window's commands the whole Camera.
  void provide(server::ServiceRegistry& services) override {
    services.provide<CameraService>(camera_);
    services.provide<Camera>(camera_);
  }

  support::Result<server::RunHold> attach(server::CompanionState&) override {
    return server::RunHold(std::make_shared<CameraWorkers>(camera_));
  }

  void register_rows(server::RowTable& rows) override {
    rows["camera.status"] = [camera = camera_](const server::RunContext& ctx, std::string_view token,
                                               const json& message, bool) {
      return camera_status_row(ctx, camera, token, message);
    };
  }

  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks&) override {
    camera_->begin_run(ctx.executor);
    class RunEnd {
     public:
      explicit RunEnd(CameraHandle camera) : camera_(std::move(camera)) {}
      RunEnd(const RunEnd&) = delete;
      RunEnd& operator=(const RunEnd&) = delete;
      ~RunEnd() { camera_->end_run(); }

     private:
      CameraHandle camera_;
    };
    return server::RunHold(std::make_shared<RunEnd>(camera_));
  }

  void on_token_released(const server::CompanionState& state, std::string_view token, server::ReleaseReason) override {
    stop_camera(state, *camera_, token);
  }

  bool on_media_packet(const server::RunContext& ctx, std::string_view token, std::uint8_t kind, std::uint32_t,
                       std::span<const std::uint8_t> payload, bool) override {
    constexpr std::uint8_t kCameraVideo = 1;
    if (kind != kCameraVideo) return false;
    // Without a bridge there is no source: nothing to take.
    auto bridge = camera_->existing_bridge();
    if (!bridge) return true;
    (void)bridge->publish_source_h264(token, payload);
    if (bridge->is_source(token) && bridge->take_recovery_request())
      server::broadcast(ctx.state,
                        json{{"type", "camera.control"}, {"targetToken", std::string(token)}, {"action", "keyframe"}});
    return true;
  }

 private:
  CameraHandle camera_;
};

}  // namespace

// The start watchdogs' threads, each joined once it has finished (at the next start) or when the
// workers close; closing also cuts their wait short.
struct Camera::Watchdogs {
  struct Running {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable wake;
  bool closed = false;
  std::list<Running> running;
};

Camera::Camera(Options options) : options_(std::move(options)), watchdogs_(std::make_shared<Watchdogs>()) {
  if (!options_.extension) options_.extension = camera_extension::CameraExtension::create();
  if (!options_.bridge.extension) options_.bridge.extension = options_.extension;
  if (options_.server.port == kFrameServerPort)
    options_.server.port = frame_server_port(std::getenv("ORBALUNE_CAMERA_BRIDGE_PORT"));
}

Camera::~Camera() { close_workers(); }

CameraBridgeHandle Camera::bridge() {
  std::lock_guard lock(mutex_);
  if (!bridge_) {
    bridge_ = std::make_shared<CameraBridge>(options_.bridge);
    if (workers_closed_) bridge_->close();
    if (executor_) bridge_->serve(*executor_, options_.server);
  }
  return bridge_;
}

CameraBridgeHandle Camera::existing_bridge() const {
  std::lock_guard lock(mutex_);
  return bridge_;
}

bool Camera::is_source(std::string_view token) const {
  auto bridge = existing_bridge();
  return bridge && bridge->is_source(token);
}

bool Camera::source_active() const {
  auto bridge = existing_bridge();
  return bridge && bridge->diagnostics().source_active;
}

void Camera::set_audio_hooks(CameraAudioHooks hooks) {
  std::lock_guard lock(mutex_);
  audio_ = std::move(hooks);
}

bool Camera::audio_available() const {
  std::function<bool()> f;
  {
    std::lock_guard lock(mutex_);
    f = audio_.audio_available;
  }
  return f && f();
}

bool Camera::audio_installing() const {
  std::function<bool()> f;
  {
    std::lock_guard lock(mutex_);
    f = audio_.installing;
  }
  return f && f();
}

void Camera::stop_audio(std::string_view token) const {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard lock(mutex_);
    f = audio_.stop_audio;
  }
  if (f) f(token);
}

void Camera::begin_run(boost::asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  if (workers_closed_) return;
  executor_ = executor;
  if (bridge_) bridge_->serve(executor, options_.server);
}

void Camera::end_run() {
  CameraBridgeHandle bridge;
  {
    std::lock_guard lock(mutex_);
    executor_.reset();
    bridge = bridge_;
  }
  if (bridge) bridge->shut_down();
}

void Camera::open_workers() {
  CameraBridgeHandle bridge;
  {
    std::lock_guard lock(mutex_);
    workers_closed_ = false;
    bridge = bridge_;
  }
  {
    std::lock_guard lock(watchdogs_->mutex);
    watchdogs_->closed = false;
  }
  if (bridge) bridge->reopen();
  if (options_.extension) options_.extension->open_probes();
}

void Camera::close_workers() {
  CameraBridgeHandle bridge;
  {
    std::lock_guard lock(mutex_);
    workers_closed_ = true;
    executor_.reset();
    bridge = bridge_;
  }
  std::list<Watchdogs::Running> running;
  {
    std::lock_guard lock(watchdogs_->mutex);
    watchdogs_->closed = true;
    running.swap(watchdogs_->running);
  }
  watchdogs_->wake.notify_all();
  for (auto& dog : running) dog.thread.join();
  if (options_.extension) options_.extension->close_probes();
  if (bridge) bridge->close();
}

bool Camera::start_watchdog(std::function<void()> body) {
  std::list<Watchdogs::Running> finished;
  std::unique_lock lock(watchdogs_->mutex);
  if (watchdogs_->closed) return false;
  if (options_.start_watchdog) {
    lock.unlock();
    return options_.start_watchdog(std::move(body));
  }
  auto& running = watchdogs_->running;
  for (auto it = running.begin(); it != running.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), running, it);
    it = next;
  }
  auto& entry = running.emplace_back();
  bool started = true;
  try {
    entry.thread = std::thread([dogs = watchdogs_, &entry, body = std::move(body)] {
      support::set_current_thread_name("orbalune-camera-timeout");
      body();
      std::lock_guard done(dogs->mutex);
      entry.done = true;
    });
  } catch (const std::system_error&) {
    running.pop_back();
    started = false;
  }
  lock.unlock();
  for (auto& dog : finished) dog.thread.join();
  return started;
}

std::function<bool(std::chrono::seconds)> Camera::watchdog_sleeper() const {
  return [dogs = watchdogs_, sleep = options_.sleep_for](std::chrono::seconds s) {
    if (sleep) sleep(s);
    std::unique_lock lock(dogs->mutex);
    if (!sleep) dogs->wake.wait_for(lock, s, [&] { return dogs->closed; });
    return !dogs->closed;
  };
}

support::Status send_camera_control(const server::CompanionState& state, Camera& camera,
                                    const CameraControlRequest& r) {
  if (r.fps < 1 || r.fps > 240) return support::fail("Choose a frame rate supported by the camera");
  if (r.lens_id && (r.lens_id->empty() || r.lens_id->size() > 256)) return support::fail("Invalid camera lens");
  if (r.stabilization_policy && *r.stabilization_policy != "responsive" && *r.stabilization_policy != "maximum")
    return support::fail("Choose a supported stabilization policy");
  const auto size = camera_dimensions(r.resolution);
  if (!size) return support::fail("Invalid camera resolution");
  auto bridge = camera.bridge();
  if (r.action == "start") {
    if (camera.audio_installing()) return support::fail("Wait for audio setup to finish before starting Camera mode");
    const VirtualCameraDiagnostics snapshot = bridge->diagnostics();
    auto known = snapshot.source_settings.find(r.device_id);
    if (known != snapshot.source_settings.end()) {
      if (!known->second.supports_selection(r.position, size->first, size->second, r.fps, r.lens_id))
        return support::fail("This camera does not support the selected resolution and frame rate");
    } else if (r.lens_id) {
      return support::fail("Start Camera once to discover this device's lenses");
    }
  }
  std::string token;
  {
    auto model = state.lock_model();
    auto found = std::find_if(model->devices_by_token.begin(), model->devices_by_token.end(), [&](const auto& entry) {
      return entry.second.id == r.device_id && (entry.second.platform == "android" || entry.second.platform == "ios");
    });
    if (found == model->devices_by_token.end()) return support::fail("Choose a paired phone or tablet for Camera");
    if (!model->connection_counts.contains(found->first))
      return support::fail("Connect the selected phone or tablet before starting Camera");
    token = found->first;
  }
  if (r.action == "start") {
    if (!bridge->claim_source(token)) return support::fail("Stop the active camera before selecting another device");
    const std::uint64_t epoch = bridge->epoch();
    (void)camera.start_watchdog([state, bridge, token, epoch, sleep = camera.watchdog_sleeper()] {
      if (!sleep(kCameraStartWatchdog)) return;
      if (!bridge->stop_unconfirmed_source_if_epoch(token, epoch)) return;
      server::broadcast(state, json{{"type", "camera.control"}, {"targetToken", token}, {"action", "stop"}});
      const json head{{"type", "camera.status"},
                      {"desktopOnly", true},
                      {"active", false},
                      {"error", "camera_timeout"},
                      {"message", "The phone or tablet did not start its camera. Keep Orbalune open and try again."}};
      server::broadcast_ordered(state, support::with_record(head, "diagnostics", to_ordered_json(bridge->diagnostics())));
    });
  } else if (r.action == "stop") {
    camera.stop_audio(token);
    (void)bridge->stop_source(token);
  }
  server::broadcast(state, json{{"type", "camera.control"},
                                {"targetToken", token},
                                {"action", r.action},
                                {"cameraPosition", r.position},
                                {"resolution", r.resolution},
                                {"fps", r.fps},
                                {"screenSaver", r.screen_saver},
                                {"cameraLensId", optional_text(r.lens_id)},
                                {"stabilizationPolicy", optional_text(r.stabilization_policy)},
                                {"enabled", r.torch},
                                {"factor", r.zoom}});
  return {};
}

void stop_camera(const server::CompanionState& state, Camera& camera, std::string_view token) {
  camera.stop_audio(token);
  auto bridge = camera.existing_bridge();
  if (bridge && bridge->stop_source(token))
    server::broadcast(state, json{{"type", "camera.status"}, {"desktopOnly", true}, {"active", false}});
}

std::optional<std::string> camera_source_device_id(const server::CompanionState& state, Camera& camera) {
  auto source = camera.bridge()->source_token();
  if (!source) return std::nullopt;
  return device_id_of(state, *source);
}

VirtualCameraDiagnostics camera_status(const server::CompanionState& state, Camera& camera) {
  if (camera.extension()) (void)camera.extension()->refresh();
  VirtualCameraDiagnostics snapshot = camera.bridge()->diagnostics();
  snapshot.source_device_id = camera_source_device_id(state, camera);
  return snapshot;
}

std::shared_ptr<server::Feature> feature(CameraHandle camera) { return std::make_shared<CameraFeature>(std::move(camera)); }

}  // namespace virtual_camera
