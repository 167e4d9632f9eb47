// The camera's JSON records: the capture settings a device reports with the modes its camera
// offers, the bridge's status record, and the resolution names the desktop accepts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera_extension/camera_extension.h"

namespace virtual_camera {

// One capture mode the device camera offers.
struct CameraCaptureMode {
  std::string position;  // "front" or "back"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> frame_rates;
  std::optional<std::string> lens_id;
  std::optional<std::string> lens_label;

  bool operator==(const CameraCaptureMode&) const = default;
};

// The device camera's current capture configuration with every mode it offers.
struct CameraCaptureSettings {
  std::string position;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool screen_saver = false;
  std::uint32_t rotation = 0;  // clockwise degrees applied to decoded frames
  std::vector<CameraCaptureMode> modes;
  std::optional<std::string> lens_id;
  std::optional<std::string> stabilization_policy;

  bool operator==(const CameraCaptureSettings&) const = default;

  // The settings read from a JSON object (or an array holding the values in key order) that
  // pass every range check and whose selection one of their modes offers; none otherwise.
  static std::optional<CameraCaptureSettings> validated(const nlohmann::json& value);

  // Whether a mode offers this position, size and frame rate (and this lens, when one is given).
  bool supports_selection(std::string_view position, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          const std::optional<std::string>& lens_id) const;
};

// validated() over text: the same record, with an object that holds a key twice refused.
std::optional<CameraCaptureSettings> read_capture_settings(std::string_view text);

// The record read as it stands, without the range checks (keys, types and shape only).
std::optional<CameraCaptureSettings> read_capture_settings_value(const nlohmann::json& value);

nlohmann::ordered_json to_ordered_json(const CameraCaptureMode& mode);
nlohmann::ordered_json to_ordered_json(const CameraCaptureSettings& settings);

// The camera bridge's status record.
struct VirtualCameraDiagnostics {
  bool is_running = true;
  bool source_active = false;
  std::map<std::string, CameraCaptureSettings> source_settings;  // by paired device id
  std::uint32_t source_rotation = 0;
  std::optional<std::string> source_device_id;
  std::uint64_t connected_clients = 0;
  std::uint64_t encoded_packets_received = 0;
  std::uint64_t frames_published = 0;
  std::uint64_t decode_failures = 0;
  std::uint64_t recovery_requests = 0;
  std::uint64_t queue_resets = 0;
  double last_decode_ms = 0;
  double last_queue_ms = 0;
  std::uint64_t bytes_published = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_resolution;
  std::optional<std::string> last_error;
  double zoom_factor = 1.0;
  bool torch_enabled = false;
  double torch_level = 1.0;
  std::optional<std::pair<double, double>> focus_point;
  bool audio_muted = false;
  camera_extension::CameraExtensionDiagnostics system_camera;
};

// The record with its keys in declared order, as it travels inside pushes (with
// support::with_record) and everywhere else.
nlohmann::ordered_json to_ordered_json(const VirtualCameraDiagnostics& diagnostics);

// Pixels for a resolution name: "4k", "2160p", "1080p", "720p", "480p", or WIDTHxHEIGHT with
// both sides even and within 2..4096.
std::optional<std::pair<std::uint32_t, std::uint32_t>> camera_dimensions(std::string_view name);

}  // namespace virtual_camera
