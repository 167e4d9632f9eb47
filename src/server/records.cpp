#include "server/records.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <utility>

namespace server {
namespace {

// One writer per record serves both JSON flavours: keys are inserted in declared order, which
// an ordered_json keeps and a json sorts.
template <class J>
void put_optional(J& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}
template <class J>
void put_optional(J& j, const char* key, const std::optional<bool>& v) {
  if (v) j[key] = *v;
}
template <class J, class N>
void put_optional_number(J& j, const char* key, const std::optional<N>& v) {
  if (v) j[key] = *v;
}
// The shortest decimal that reads back as the same float (12.3, not 12.300000190734863), as a
// double: the system figures are written in this form.
double shortest_decimal(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char text[64];
  auto written = std::to_chars(text, text + sizeof text, v);
  double out = static_cast<double>(v);
  std::from_chars(text, written.ptr, out);
  return out;
}

template <class J>
void put_optional_decimal(J& j, const char* key, const std::optional<float>& v) {
  if (v) j[key] = shortest_decimal(*v);
}

template <class J, class T>
J array_of(const std::vector<T>& items) {
  J a = J::array();
  for (const auto& item : items) {
    J element;
    to_json(element, item);
    a.push_back(std::move(element));
  }
  return a;
}

template <class J>
J actions_array(const std::vector<DeckAction>& actions) {
  J a = J::array();
  for (const auto& action : actions) a.push_back(J(action));
  return a;
}

template <class J>
void write_device(J& j, const Device& d) {
  j = J::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["pairedAt"] = d.paired_at;
  put_optional(j, "lastSeenAt", d.last_seen_at);
  put_optional(j, "isConnected", d.is_connected);
  put_optional(j, "connectionType", d.connection_type);
}

template <class J>
void write_stored_device(J& j, const StoredDevice& s) {
  j = J::object();
  j["token"] = s.token;
  J device;
  write_device(device, s.device);
  j["device"] = std::move(device);
}

template <class J>
void write_button(J& j, const DeckButton& b) {
  j = J::object();
  j["id"] = b.id;
  j["label"] = b.label;
  put_optional(j, "iconAssetId", b.icon_asset_id);
  j["color"] = b.color;
  j["actions"] = actions_array<J>(b.actions);
}

template <class J>
void write_page(J& j, const DeckPage& p) {
  j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["columns"] = p.columns;
  j["buttons"] = array_of<J>(p.buttons);
}

template <class J>
void write_profile(J& j, const Profile& p) {
  j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["activePageId"] = p.active_page_id;
  j["pages"] = array_of<J>(p.pages);
}

template <class J>
void write_deck_config(J& j, const StoredDeckConfig& c) {
  j = J::object();
  j["activeProfileId"] = c.active_profile_id;
  j["profiles"] = array_of<J>(c.profiles);
}

template <class J>
void write_music(J& j, const MusicState& m) {
  j = J::object();
  j["isAvailable"] = m.is_available;
  j["isPlaying"] = m.is_playing;
  put_optional(j, "title", m.title);
  put_optional(j, "artist", m.artist);
  put_optional(j, "album", m.album);
  put_optional(j, "artworkAssetId", m.artwork_asset_id);
  put_optional_number(j, "durationMs", m.duration_ms);
  put_optional_number(j, "positionMs", m.position_ms);
  put_optional_number(j, "volumePercent", m.volume_percent);
  put_optional(j, "source", m.source);
}

template <class J>
void write_lyric_line(J& j, const LyricLine& l) {
  j = J::object();
  j["startMs"] = l.start_ms;
  put_optional_number(j, "endMs", l.end_ms);
  j["text"] = l.text;
}

template <class J>
void write_lyrics(J& j, const LyricsState& l) {
  j = J::object();
  j["isAvailable"] = l.is_available;
  j["status"] = l.status;
  put_optional(j, "source", l.source);
  j["lines"] = array_of<J>(l.lines);
}

template <class J>
void write_system(J& j, const SystemState& s) {
  j = J::object();
  j["cpuPercent"] = shortest_decimal(s.cpu_percent);
  j["memoryUsedBytes"] = s.memory_used_bytes;
  j["memoryTotalBytes"] = s.memory_total_bytes;
  j["memoryPercent"] = shortest_decimal(s.memory_percent);
  j["networkRxBytesPerSec"] = s.network_rx_bytes_per_sec;
  j["networkTxBytesPerSec"] = s.network_tx_bytes_per_sec;
  put_optional_decimal(j, "cpuTemperatureCelsius", s.cpu_temperature_celsius);
  put_optional_decimal(j, "gpuTemperatureCelsius", s.gpu_temperature_celsius);
  put_optional_decimal(j, "batteryPercent", s.battery_percent);
  put_optional(j, "batteryIsCharging", s.battery_is_charging);
  put_optional(j, "powerSource", s.power_source);
  j["updatedAt"] = s.updated_at;
}

template <class J>
void write_obs(J& j, const ObsState& o) {
  j = J::object();
  j["isConfigured"] = o.is_configured;
  j["isConnected"] = o.is_connected;
  put_optional(j, "currentScene", o.current_scene);
  j["isRecording"] = o.is_recording;
  j["isStreaming"] = o.is_streaming;
}

template <class J, class T>
J written(const T& value) {
  J j;
  to_json(j, value);
  return j;
}

template <class J>
void write_app_state(J& j, const AppState& s) {
  j = J::object();
  j["desktopPlatform"] = s.desktop_platform;
  j["profiles"] = array_of<J>(s.profiles);
  j["activeProfileId"] = s.active_profile_id;
  j["music"] = written<J>(s.music);
  j["lyrics"] = written<J>(s.lyrics);
  j["system"] = written<J>(s.system);
  j["obs"] = written<J>(s.obs);
  j["devices"] = array_of<J>(s.devices);
}

template <class J>
void write_pairing_session(J& j, const PairingSession& s) {
  j = J::object();
  j["id"] = s.id;
  j["pin"] = s.pin;
  j["desktopId"] = s.desktop_id;
  j["desktopName"] = s.desktop_name;
  j["pairUrl"] = s.pair_url;
  j["expiresAt"] = s.expires_at;
}

// ---- reading -----------------------------------------------------------------------------

std::string in(std::string_view record, const std::string& reason) { return std::string(record) + ": " + reason; }

support::Status require_object(const json& value, std::string_view record) {
  if (!value.is_object()) return support::fail(std::string(record) + " must be a JSON object");
  return {};
}

support::Result<const json*> require_array(const json& object, std::string_view key, std::string_view record) {
  auto it = object.find(key);
  if (it == object.end()) return support::fail(in(record, "missing field \"" + std::string(key) + "\""));
  if (!it->is_array()) return support::fail(in(record, "field \"" + std::string(key) + "\" must be an array"));
  return &*it;
}

template <class T, class Reader>
support::Result<std::vector<T>> read_array(const json& array, Reader reader) {
  std::vector<T> out;
  out.reserve(array.size());
  for (const auto& element : array) {
    auto r = reader(element);
    if (!r) return support::fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

void to_json(json& j, const Device& d) { write_device(j, d); }
void to_json(ordered_json& j, const Device& d) { write_device(j, d); }
void to_json(json& j, const StoredDevice& d) { write_stored_device(j, d); }
void to_json(ordered_json& j, const StoredDevice& d) { write_stored_device(j, d); }
void to_json(json& j, const DeckButton& b) { write_button(j, b); }
void to_json(ordered_json& j, const DeckButton& b) { write_button(j, b); }
void to_json(json& j, const DeckPage& p) { write_page(j, p); }
void to_json(ordered_json& j, const DeckPage& p) { write_page(j, p); }
void to_json(json& j, const Profile& p) { write_profile(j, p); }
void to_json(ordered_json& j, const Profile& p) { write_profile(j, p); }
void to_json(json& j, const StoredDeckConfig& c) { write_deck_config(j, c); }
void to_json(ordered_json& j, const StoredDeckConfig& c) { write_deck_config(j, c); }
void to_json(json& j, const MusicState& m) { write_music(j, m); }
void to_json(ordered_json& j, const MusicState& m) { write_music(j, m); }
void to_json(json& j, const LyricLine& l) { write_lyric_line(j, l); }
void to_json(ordered_json& j, const LyricLine& l) { write_lyric_line(j, l); }
void to_json(json& j, const LyricsState& l) { write_lyrics(j, l); }
void to_json(ordered_json& j, const LyricsState& l) { write_lyrics(j, l); }
void to_json(json& j, const SystemState& s) { write_system(j, s); }
void to_json(ordered_json& j, const SystemState& s) { write_system(j, s); }
void to_json(json& j, const ObsState& o) { write_obs(j, o); }
void to_json(ordered_json& j, const ObsState& o) { write_obs(j, o); }
void to_json(json& j, const AppState& s) { write_app_state(j, s); }
void to_json(ordered_json& j, const AppState& s) { write_app_state(j, s); }
void to_json(json& j, const PairingSession& s) { write_pairing_session(j, s); }
void to_json(ordered_json& j, const PairingSession& s) { write_pairing_session(j, s); }

support::Result<Device> read_device(const json& value) {
  constexpr std::string_view R = "device";
  if (auto ok = require_object(value, R); !ok) return support::fail(ok.error());
  Device d;
  auto id = support::get_string(value, "id");
  if (!id) return support::fail(in(R, id.error()));
  auto name = support::get_string(value, "name");
  if (!name) return support::fail(in(R, name.error()));
  auto platform = support::get_string(value, "platform");
  if (!platform) return support::fail(in(R, platform.error()));
  auto paired_at = support::get_string(value, "pairedAt");
  if (!paired_at) return support::fail(in(R, paired_at.error()));
  auto last_seen = support::get_optional_string(value, "lastSeenAt");
  if (!last_seen) return support::fail(in(R, last_seen.error()));
  auto connected = support::get_optional_bool(value, "isConnected");
  if (!connected) return support::fail(in(R, connected.error()));
  auto type = support::get_optional_string(value, "connectionType");
  if (!type) return support::fail(in(R, type.error()));
  d.id = std::move(*id);
  d.name = std::move(*name);
  d.platform = std::move(*platform);
  d.paired_at = std::move(*paired_at);
  d.last_seen_at = std::move(*last_seen);
  d.is_connected = *connected;
  d.connection_type = std::move(*type);
  return d;
}

support::Result<StoredDevice> read_stored_device(const json& value) {
  constexpr std::string_view R = "stored device";
  if (auto ok = require_object(value, R); !ok) return support::fail(ok.error());
  auto token = support::get_string(value, "token");
  if (!token) return support::fail(in(R, token.error()));
  auto it = value.find("device");
  if (it == value.end()) return support::fail(in(R, "missing field \"device\""));
  auto device = read_device(*it);
  if (!device) return support::fail(device.error());
  return StoredDevice{std::move(*token), std::move(*device)};
}

support::Result<std::vector<StoredDevice>> read_stored_devices(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return support::fail(parsed.error());
  if (!parsed->is_array()) return support::fail("the paired-device registry must be a JSON array");
  return read_array<StoredDevice>(*parsed, read_stored_device);
}

std::string write_stored_devices(const std::vector<StoredDevice>& devices) {
  return array_of<ordered_json>(devices).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

support::Result<DeckButton> read_deck_button(const json& value) {
  constexpr std::string_view R = "deck button";
  if (auto ok = require_object(value, R); !ok) return support::fail(ok.error());
  auto id = support::get_string(value, "id");
  if (!id) return support::fail(in(R, id.error()));
  auto label = support::get_string(value, "label");
  if (!label) return support::fail(in(R, label.error()));
  auto icon = support::get_optional_string(value, "iconAssetId");
  if (!icon) return support::fail(in(R, icon.error()));
  auto color = support::get_string(value, "color");
  if (!color) return support::fail(in(R, color.error()));
  auto actions = require_array(value, "actions", R);
  if (!actions) return support::fail(actions.error());
  DeckButton b{std::move(*id), std::move(*label), std::move(*icon), std::move(*color), {}};
  b.actions.assign((*actions)->begin(), (*actions)->end());
  return b;
}

support::Result<DeckPage> read_deck_page(const json& value) {
  constexpr std::string_view R = "deck page";
  if (auto ok = require_object(value, R); !ok) return support::fail(ok.error());
  auto id = support::get_string(value, "id");
  if (!id) return support::fail(in(R, id.error()));
  auto name = support::get_string(value, "name");
  if (!name) return support::fail(in(R, name.error()));
  auto columns = support::get_integer(value, "columns");
  if (!columns) return support::fail(in(R, columns.error()));
  if (*columns < 0 || *columns > 255) return support::fail(in(R, "field \"columns\" must be an integer from 0 to 255"));
  auto buttons_json = require_array(value, "buttons", R);
  if (!buttons_json) return support::fail(buttons_json.error());
  auto buttons = read_array<DeckButton>(**buttons_json, read_deck_button);
  if (!buttons) return support::fail(buttons.error());
  return DeckPage{std::move(*id), std::move(*name), static_cast<std::uint8_t>(*columns), std::move(*buttons)};
}

support::Result<Profile> read_profile(const json& value) {
  constexpr std::string_view R = "deck profile";
  if (auto ok = require_object(value, R); !ok) return support::fail(ok.error());
  auto id = support::get_string(value, "id");
  if (!id) return support::fail(in(R, id.error()));
  auto name = support::get_string(value, "name");
  if (!name) return support::fail(in(R, name.error()));
  auto active_page = support::get_string(value, "activePageId");
  if (!active_page) return support::fail(in(R, active_page.error()));
  auto pages_json = require_array(value, "pages", R);
  if (!pages_json) return support::fail(pages_json.error());
  auto pages = read_array<DeckPage>(**pages_json, read_deck_page);
  if (!pages) return support::fail(pages.error());
  return Profile{std::move(*id), std::move(*name), std::move(*active_page), std::move(*pages)};
}

support::Result<StoredDeckConfig> read_stored_deck_config(const json& value) {
  constexpr std::string_view R = "deck configuration";
  if (auto ok = require_object(value, R); !ok) return support::fail(ok.error());
  auto active = support::get_string(value, "activeProfileId");
  if (!active) return support::fail(in(R, active.error()));
  auto profiles_json = require_array(value, "profiles", R);
  if (!profiles_json) return support::fail(profiles_json.error());
  auto profiles = read_array<Profile>(**profiles_json, read_profile);
  if (!profiles) return support::fail(profiles.error());
  return StoredDeckConfig{std::move(*active), std::move(*profiles)};
}

StoredDeckConfig default_deck() {
  auto button = [](const char* id, const char* label, const char* icon, const char* color, json action) {
    return DeckButton{id, label, std::string(icon), color, {std::move(action)}};
  };
  DeckPage main{"main", "Main", 4, {}};
  main.buttons.push_back(button("mute", "Mute", "builtin:volume-mute", "#334155", json{{"type", "volume_mute"}}));
  main.buttons.push_back(button("play", "Play", "builtin:play", "#0f766e", json{{"type", "media_play_pause"}}));
  main.buttons.push_back(button("browser", "Browser", "builtin:web", "#2563eb",
                                json{{"type", "open_url"}, {"url", "https://example.com"}}));
  main.buttons.push_back(button("copy", "Copy", "builtin:copy", "#4b3b69",
                                json{{"type", "hotkey"}, {"keys", json::array({"primary", "c"})}}));
  Profile profile{"default", "Daily Controls", "main", {std::move(main)}};
  return StoredDeckConfig{"default", {std::move(profile)}};
}

json state_snapshot_message(const AppState& state, const std::optional<std::string>& target_token) {
  json message = json::object();
  message["type"] = "state.snapshot";
  message["state"] = state;
  if (target_token) message["targetToken"] = *target_token;
  return message;
}

json state_patch_message(json parts) {
  json message = json::object();
  message["type"] = "state.patch";
  message["state"] = std::move(parts);
  return message;
}

}  // namespace server
