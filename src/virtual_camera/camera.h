// Phone as webcam: the camera as a feature of the companion, and the desktop's camera commands.
//
// The camera feature builds and owns one Camera: the virtual camera bridge (created on first
// use), the camera extension's state and what the microphone bridge lends the camera. It offers
// the Camera to other features as a CameraService. Devices claim the camera with
// "camera.status" and send H.264 in camera media packets; the desktop window's commands start
// and stop a device's camera and read the camera status.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "camera_extension/camera_extension.h"
#include "server/feature.h"
#include "virtual_camera/camera_service.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace virtual_camera {

class Camera final : public CameraService {
 public:
  struct Options {
    CameraBridge::Options bridge;
    // The frame server's port and reader checks; the port defaults to the setting
    // ORBALUNE_CAMERA_BRIDGE_PORT.
    FrameServer::Options server;
    camera_extension::CameraExtensionHandle extension;
    // How the start watchdog waits its 15 seconds, and how its thread starts (false: it
    // could not). By default the camera starts the thread itself and joins it when its
    // workers close.
    std::function<void(std::chrono::seconds)> sleep_for;
    std::function<bool(std::function<void()>)> start_watchdog;
  };

  explicit Camera(Options options);
  Camera() : Camera(Options{}) {}
  // Closes the workers (see close_workers).
  ~Camera() override;
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // The bridge, created on first use; its frame server listens once a run is going.
  CameraBridgeHandle bridge();
  // The bridge when one has been created, else null (for paths that must not start it).
  CameraBridgeHandle existing_bridge() const;
  const camera_extension::CameraExtensionHandle& extension() const { return options_.extension; }

  // The camera as other features see it.
  bool is_source(std::string_view token) const override;
  bool source_active() const override;
  void set_audio_hooks(CameraAudioHooks hooks) override;

  bool audio_available() const;
  bool audio_installing() const;
  void stop_audio(std::string_view token) const;

  // A run of the server starts and ends: the frame server follows it, and the decoder thread
  // ends with it.
  void begin_run(boost::asio::any_io_executor executor);
  void end_run();

  // The workers the camera starts: the start watchdogs, the decoder thread, the extension's
  // probe runs and the frame server. close_workers() stops and joins every one of them and keeps
  // them from starting again (the camera then answers as one that is not running: no device
  // can take the source) until open_workers(). They may start from construction on.
  void open_workers();
  void close_workers();

  // Starts the watchdog thread with its body; false when it could not start or the workers are
  // closed.
  bool start_watchdog(std::function<void()> body);
  // How the watchdog waits: true when it waited its time, false when the workers closed
  // meanwhile (the watchdog then does nothing).
  std::function<bool(std::chrono::seconds)> watchdog_sleeper() const;

 private:
  struct Watchdogs;

  Options options_;
  mutable std::mutex mutex_;
  CameraBridgeHandle bridge_;
  std::optional<boost::asio::any_io_executor> executor_;
  CameraAudioHooks audio_;
  bool workers_closed_ = false;
  std::shared_ptr<Watchdogs> watchdogs_;
};

using CameraHandle = std::shared_ptr<Camera>;

// The desktop window's camera request.
struct CameraControlRequest {
  std::string device_id;
  std::string action;  // "start" or "stop"
  std::string position;
  std::string resolution;
  bool torch = false;
  double zoom = 1.0;
  std::uint32_t fps = 30;
  bool screen_saver = false;
  std::optional<std::string> lens_id;
  std::optional<std::string> stabilization_policy;
};

inline constexpr auto kCameraStartWatchdog = std::chrono::seconds(15);

// Checks the request, takes the camera source for the device (start) or lets it go (stop),
// and sends the device "camera.control"; a start arms the 15 s watchdog. The refusal says why.
support::Status send_camera_control(const server::CompanionState& state, Camera& camera,
                                    const CameraControlRequest& request);

// Lets go of what `token` holds of the camera: its audio session, and the source when it is
// the source (desktop clients then learn the camera stopped).
void stop_camera(const server::CompanionState& state, Camera& camera, std::string_view token);

// The paired device id of the camera source, if any.
std::optional<std::string> camera_source_device_id(const server::CompanionState& state, Camera& camera);

// The status the desktop window shows: the extension refreshed when due, a bridge snapshot
// and the source's device id.
VirtualCameraDiagnostics camera_status(const server::CompanionState& state, Camera& camera);

// The camera as a feature: the Camera offered as the CameraService (and as the Camera, for the
// desktop window's commands), the "camera.status" row, the
// camera video packets, the camera of a device that goes away, the frame server and decoder
// thread of each run, and the camera's workers closed when what attach handed back is dropped.
// The feature builds its own Camera; a test may hand it a prepared one.
std::shared_ptr<server::Feature> feature(CameraHandle camera = nullptr);

}  // namespace virtual_camera
