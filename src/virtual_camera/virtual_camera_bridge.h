// The virtual camera bridge as the server sees it: the one process-wide object through which a
// device's camera stream feeds the virtual camera.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace virtual_camera {

// Defined by this module with its records: the capture settings a device reports and the
// bridge's status snapshot (the server reads its sourceActive flag and sends it as JSON).
struct CameraCaptureSettings;
struct VirtualCameraDiagnostics;

class VirtualCameraBridge {
 public:
  virtual ~VirtualCameraBridge() = default;

  // True when `token` is now the camera source (it took the free source or already held it).
  virtual bool claim_source(std::string_view token) = 0;
  // Marks the source confirmed; false when `token` is not the source.
  virtual bool confirm_source(std::string_view token) = 0;
  // True when `token` currently feeds the virtual camera; no side effect.
  virtual bool is_source(std::string_view token) const = 0;
  // Clears the source when `token` holds it; true then.
  virtual bool stop_source(std::string_view token) = 0;
  virtual std::optional<std::string> source_token() const = 0;
  // Hands one H.264 access unit of the source to the camera decoder; anything else is ignored.
  // Error: "Camera source lock failed".
  virtual support::Status publish_source_h264(std::string_view token, std::span<const std::uint8_t> access_unit) = 0;
  // True when the decoder asked for a keyframe and the previous true answer lies at least
  // 250 ms back; the request is then cleared.
  virtual bool take_recovery_request() = 0;
  virtual void update_capture_settings(std::string_view device_id, const CameraCaptureSettings& settings,
                                       bool started) = 0;
  virtual VirtualCameraDiagnostics diagnostics() const = 0;
};

using VirtualCameraBridgeHandle = std::shared_ptr<VirtualCameraBridge>;

// The process-wide bridge, created on first use (which starts the camera frame server).
VirtualCameraBridgeHandle global_bridge();

}  // namespace virtual_camera
