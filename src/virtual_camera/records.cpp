#include "virtual_camera/records.h"

#include <algorithm>
#include <limits>

#include "support/json.h"

namespace virtual_camera {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads members of one record, by key from an object or by place from an array. A missing
// required member or a member of another type spoils the whole record.
class Fields {
 public:
  Fields(const json& value, std::size_t max_positions) : value_(value) {
    if (value.is_array()) ok_ = value.size() <= max_positions;
    else ok_ = value.is_object();
  }
  bool ok() const { return ok_; }

  // The member at `key` / position `index`, or null when absent.
  const json* find(std::string_view key, std::size_t index) const {
    if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  std::uint32_t u32(std::string_view key, std::size_t index) {
    const json* v = find(key, index);
    if (!v) return fail<std::uint32_t>();
    return to_u32(*v);
  }
  // An optional number with a default; absent gives the default.
  std::uint32_t u32_or(std::string_view key, std::size_t index, std::uint32_t fallback) {
    const json* v = find(key, index);
    if (!v) return fallback;
    return to_u32(*v);
  }
  bool boolean_or(std::string_view key, std::size_t index, bool fallback) {
    const json* v = find(key, index);
    if (!v) return fallback;
    if (!v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  std::string text(std::string_view key, std::size_t index) {
    const json* v = find(key, index);
    if (!v || !v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view key, std::size_t index) {
    const json* v = find(key, index);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail<std::optional<std::string>>();
    return v->get<std::string>();
  }
  std::vector<std::uint32_t> u32_list(std::string_view key, std::size_t index) {
    const json* v = find(key, index);
    if (!v || !v->is_array()) return fail<std::vector<std::uint32_t>>();
    std::vector<std::uint32_t> out;
    out.reserve(v->size());
    for (const json& e : *v) out.push_back(to_u32(e));
    return out;
  }
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }

 private:
  std::uint32_t to_u32(const json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    }
    return fail<std::uint32_t>();
  }

  const json& value_;
  bool ok_ = true;
};

std::optional<CameraCaptureMode> read_mode(const json& value) {
  Fields f(value, 6);
  if (!f.ok()) return std::nullopt;
  CameraCaptureMode m;
  m.position = f.text("position", 0);
  m.width = f.u32("width", 1);
  m.height = f.u32("height", 2);
  m.frame_rates = f.u32_list("frameRates", 3);
  m.lens_id = f.optional_text("lensId", 4);
  m.lens_label = f.optional_text("lensLabel", 5);
  if (!f.ok()) return std::nullopt;
  return m;
}

bool valid_position(std::string_view p) { return p == "front" || p == "back"; }
bool valid_size(std::uint32_t w, std::uint32_t h) {
  return w >= 2 && w <= 4096 && h >= 2 && h <= 4096 && w % 2 == 0 && h % 2 == 0;
}
bool valid_length(const std::optional<std::string>& text, std::size_t max) {
  return !text || (!text->empty() && text->size() <= max);
}
bool valid_rate(std::uint32_t r) { return r >= 1 && r <= 240; }

bool valid_mode(const CameraCaptureMode& m) {
  return valid_position(m.position) && valid_length(m.lens_id, 256) && valid_length(m.lens_label, 128) &&
         valid_size(m.width, m.height) && !m.frame_rates.empty() && m.frame_rates.size() <= 32 &&
         std::all_of(m.frame_rates.begin(), m.frame_rates.end(), valid_rate);
}

bool lists_rate(const CameraCaptureMode& m, std::uint32_t fps) {
  return std::find(m.frame_rates.begin(), m.frame_rates.end(), fps) != m.frame_rates.end();
}

template <class T>
void put_optional(ordered_json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

std::optional<CameraCaptureSettings> read_capture_settings_value(const json& value) {
  Fields f(value, 9);
  if (!f.ok()) return std::nullopt;
  CameraCaptureSettings s;
  s.position = f.text("position", 0);
  s.width = f.u32("width", 1);
  s.height = f.u32("height", 2);
  s.fps = f.u32("fps", 3);
  s.screen_saver = f.boolean_or("screenSaver", 4, false);
  s.rotation = f.u32_or("rotation", 5, 0);
  const json* modes = f.find("modes", 6);
  if (!modes || !modes->is_array()) return std::nullopt;
  s.lens_id = f.optional_text("lensId", 7);
  s.stabilization_policy = f.optional_text("stabilizationPolicy", 8);
  if (!f.ok()) return std::nullopt;
  s.modes.reserve(modes->size());
  for (const json& m : *modes) {
    auto mode = read_mode(m);
    if (!mode) return std::nullopt;
    s.modes.push_back(std::move(*mode));
  }
  return s;
}

std::optional<CameraCaptureSettings> CameraCaptureSettings::validated(const json& value) {
  auto s = read_capture_settings_value(value);
  if (!s) return std::nullopt;
  if (!valid_position(s->position)) return std::nullopt;
  if (!valid_size(s->width, s->height)) return std::nullopt;
  if (!valid_rate(s->fps)) return std::nullopt;
  if (s->rotation % 90 != 0 || s->rotation > 270) return std::nullopt;
  if (!valid_length(s->lens_id, 256)) return std::nullopt;
  if (s->stabilization_policy && *s->stabilization_policy != "responsive" && *s->stabilization_policy != "maximum")
    return std::nullopt;
  if (s->modes.empty() || s->modes.size() > 256) return std::nullopt;
  if (!std::all_of(s->modes.begin(), s->modes.end(), valid_mode)) return std::nullopt;
  const bool selected = std::any_of(s->modes.begin(), s->modes.end(), [&](const CameraCaptureMode& m) {
    return m.position == s->position && m.lens_id == s->lens_id && m.width == s->width && m.height == s->height &&
           lists_rate(m, s->fps);
  });
  if (!selected) return std::nullopt;
  return s;
}

bool CameraCaptureSettings::supports_selection(std::string_view want_position, std::uint32_t want_width,
                                               std::uint32_t want_height, std::uint32_t want_fps,
                                               const std::optional<std::string>& want_lens) const {
  return std::any_of(modes.begin(), modes.end(), [&](const CameraCaptureMode& m) {
    if (m.position != want_position || m.width != want_width || m.height != want_height) return false;
    if (!lists_rate(m, want_fps)) return false;
    return !want_lens || m.lens_id == want_lens;
  });
}

std::optional<CameraCaptureSettings> read_capture_settings(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return std::nullopt;
  return CameraCaptureSettings::validated(*parsed);
}

ordered_json to_ordered_json(const CameraCaptureMode& m) {
  ordered_json j = ordered_json::object();
  j["position"] = m.position;
  j["width"] = m.width;
  j["height"] = m.height;
  j["frameRates"] = m.frame_rates;
  put_optional(j, "lensId", m.lens_id);
  put_optional(j, "lensLabel", m.lens_label);
  return j;
}

ordered_json to_ordered_json(const CameraCaptureSettings& s) {
  ordered_json j = ordered_json::object();
  j["position"] = s.position;
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = s.fps;
  j["screenSaver"] = s.screen_saver;
  j["rotation"] = s.rotation;
  ordered_json modes = ordered_json::array();
  for (const auto& m : s.modes) modes.push_back(to_ordered_json(m));
  j["modes"] = std::move(modes);
  put_optional(j, "lensId", s.lens_id);
  put_optional(j, "stabilizationPolicy", s.stabilization_policy);
  return j;
}

ordered_json to_ordered_json(const VirtualCameraDiagnostics& d) {
  ordered_json j = ordered_json::object();
  j["isRunning"] = d.is_running;
  j["sourceActive"] = d.source_active;
  ordered_json settings = ordered_json::object();
  for (const auto& [id, s] : d.source_settings) settings[id] = to_ordered_json(s);
  j["sourceSettings"] = std::move(settings);
  j["sourceRotation"] = d.source_rotation;
  j["sourceDeviceId"] = d.source_device_id ? ordered_json(*d.source_device_id) : ordered_json(nullptr);
  j["connectedClients"] = d.connected_clients;
  j["encodedPacketsReceived"] = d.encoded_packets_received;
  j["framesPublished"] = d.frames_published;
  j["decodeFailures"] = d.decode_failures;
  j["recoveryRequests"] = d.recovery_requests;
  j["queueResets"] = d.queue_resets;
  j["lastDecodeMs"] = d.last_decode_ms;
  j["lastQueueMs"] = d.last_queue_ms;
  j["bytesPublished"] = d.bytes_published;
  j["lastResolution"] = d.last_resolution
                            ? ordered_json::array({d.last_resolution->first, d.last_resolution->second})
                            : ordered_json(nullptr);
  j["lastError"] = d.last_error ? ordered_json(*d.last_error) : ordered_json(nullptr);
  j["zoomFactor"] = d.zoom_factor;
  j["torchEnabled"] = d.torch_enabled;
  j["torchLevel"] = d.torch_level;
  j["focusPoint"] =
      d.focus_point ? ordered_json::array({d.focus_point->first, d.focus_point->second}) : ordered_json(nullptr);
  j["audioMuted"] = d.audio_muted;
  j["systemCamera"] = camera_extension::to_ordered_json(d.system_camera);
  return j;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> camera_dimensions(std::string_view name) {
  if (name == "4k" || name == "2160p") return std::pair{3840u, 2160u};
  if (name == "1080p") return std::pair{1920u, 1080u};
  if (name == "720p") return std::pair{1280u, 720u};
  if (name == "480p") return std::pair{640u, 480u};
  const auto x = name.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
  };
  auto w = number(name.substr(0, x));
  auto h = number(name.substr(x + 1));
  if (!w || !h || !valid_size(*w, *h)) return std::nullopt;
  return std::pair{*w, *h};
}

}  // namespace virtual_camera
