// The records the companion server holds for its clients and their JSON forms.
//
// Every record can be written into a generic support::json value (keys come out in ascending
// byte order: the wire format of pushes) and into a support::ordered_json value (keys in the
// record's declared order: the form of the stored files). Optional members that are unset are
// left out, never written as null. Readers refuse a missing required member or a member of
// another JSON type; keys given twice are refused by the strict parser that produced the value.
#pragma once

// Declarations only. Deck buttons hold their actions as JSON values, so a unit that copies,
// compares or destroys a deck record includes <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace server {

using support::json;
using support::ordered_json;

// ---- Devices -----------------------------------------------------------------------------

// A paired phone, tablet or computer, or the desktop's own entry.
struct Device {
  std::string id;
  std::string name;
  std::string platform;   // "ios", "android", "computer", "desktop", ...
  std::string paired_at;  // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::optional<std::string> last_seen_at;
  std::optional<bool> is_connected;
  std::optional<std::string> connection_type;  // "network", "cable" or "both"

  bool operator==(const Device&) const = default;
};

void to_json(json& j, const Device& d);
void to_json(ordered_json& j, const Device& d);
// id, name, platform and pairedAt are required texts; lastSeenAt, isConnected and
// connectionType may be absent or null; other keys are ignored.
support::Result<Device> read_device(const json& value);

// One element of paired-devices.json.
struct StoredDevice {
  std::string token;
  Device device;

  bool operator==(const StoredDevice&) const = default;
};

void to_json(json& j, const StoredDevice& d);
void to_json(ordered_json& j, const StoredDevice& d);
support::Result<StoredDevice> read_stored_device(const json& value);
// The whole registry file: a JSON array of StoredDevice, read strictly (a key given twice
// anywhere refuses the file).
support::Result<std::vector<StoredDevice>> read_stored_devices(std::string_view text);
// The registry file's text: pretty-printed with two-space indentation, keys in declared order,
// no trailing newline ("[]" when empty).
std::string write_stored_devices(const std::vector<StoredDevice>& devices);

// ---- Assets ------------------------------------------------------------------------------

// What is made from an asset's bytes once and then kept with them (the small-screen
// thumbnail); its maker (server_routes) defines it.
struct AssetThumbnail;

// An in-memory object of bytes (an image) served by id. The bytes are shared and immutable,
// so copies are cheap.
struct Asset {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::string content_type;  // "image/png", ...
  // The 96 by 96 thumbnail of these bytes: none until first asked for, then made once and
  // shared by every copy of the asset, so it goes when the asset goes.
  std::shared_ptr<AssetThumbnail> thumbnail{};

  std::size_t size() const { return data ? data->size() : 0; }
};

// ---- Deck configuration ------------------------------------------------------------------

// A deck action is kept as the JSON object it arrived as (unknown keys included) and written
// back unchanged, as a generic value whose keys come out sorted.
using DeckAction = json;

struct DeckButton {
  std::string id;
  std::string label;
  std::optional<std::string> icon_asset_id;
  std::string color;  // "#" and six hexadecimal digits
  std::vector<DeckAction> actions;

  bool operator==(const DeckButton&) const = default;
};

struct DeckPage {
  std::string id;
  std::string name;
  std::uint8_t columns = 0;
  std::vector<DeckButton> buttons;

  bool operator==(const DeckPage&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::string active_page_id;
  std::vector<DeckPage> pages;

  bool operator==(const Profile&) const = default;
};

// The content of deck-profiles.json.
struct StoredDeckConfig {
  std::string active_profile_id;
  std::vector<Profile> profiles;

  bool operator==(const StoredDeckConfig&) const = default;
};

void to_json(json& j, const DeckButton& b);
void to_json(ordered_json& j, const DeckButton& b);
void to_json(json& j, const DeckPage& p);
void to_json(ordered_json& j, const DeckPage& p);
void to_json(json& j, const Profile& p);
void to_json(ordered_json& j, const Profile& p);
void to_json(json& j, const StoredDeckConfig& c);
void to_json(ordered_json& j, const StoredDeckConfig& c);

// Every key is required except iconAssetId (absent or null: no picture); columns must be an
// integer from 0 to 255; other keys of the four records are ignored; any JSON value is kept as
// an action.
support::Result<DeckButton> read_deck_button(const json& value);
support::Result<DeckPage> read_deck_page(const json& value);
support::Result<Profile> read_profile(const json& value);
support::Result<StoredDeckConfig> read_stored_deck_config(const json& value);

// The built-in deck the model starts with: profile "default" ("Daily Controls") with page
// "main" ("Main", 4 columns) and the buttons mute, play, browser and copy.
StoredDeckConfig default_deck();

// ---- Music, lyrics, system, OBS ------------------------------------------------------------

struct MusicState {
  bool is_available = false;
  bool is_playing = false;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> artwork_asset_id;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> position_ms;
  std::optional<std::uint8_t> volume_percent;  // 0 to 100
  std::optional<std::string> source;

  bool operator==(const MusicState&) const = default;
};

struct LyricLine {
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> end_ms;  // only the last line has none
  std::string text;

  bool operator==(const LyricLine&) const = default;
};

struct LyricsState {
  bool is_available = false;
  std::string status = "not_found";  // "available", "loading" or "not_found"
  std::optional<std::string> source;
  std::vector<LyricLine> lines;

  // {isAvailable false, status "not_found", no source, no lines}
  static LyricsState unavailable() { return {}; }

  bool operator==(const LyricsState&) const = default;
};

// Figures rounded to 0.1 are 32-bit floats, written as the shortest decimal that reads back as
// the same float (12.3).
struct SystemState {
  float cpu_percent = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  float memory_percent = 0;
  std::uint64_t network_rx_bytes_per_sec = 0;
  std::uint64_t network_tx_bytes_per_sec = 0;
  std::optional<float> cpu_temperature_celsius;
  std::optional<float> gpu_temperature_celsius;
  std::optional<float> battery_percent;
  std::optional<bool> battery_is_charging;
  std::optional<std::string> power_source;
  std::string updated_at;

  bool operator==(const SystemState&) const = default;
};

struct ObsState {
  bool is_configured = false;
  bool is_connected = false;
  std::optional<std::string> current_scene;
  bool is_recording = false;
  bool is_streaming = false;

  bool operator==(const ObsState&) const = default;
};

void to_json(json& j, const MusicState& m);
void to_json(ordered_json& j, const MusicState& m);
void to_json(json& j, const LyricLine& l);
void to_json(ordered_json& j, const LyricLine& l);
void to_json(json& j, const LyricsState& l);
void to_json(ordered_json& j, const LyricsState& l);
void to_json(json& j, const SystemState& s);
void to_json(ordered_json& j, const SystemState& s);
void to_json(json& j, const ObsState& o);
void to_json(ordered_json& j, const ObsState& o);

// ---- Application state -------------------------------------------------------------------

// What every connected device sees: whole in "state.snapshot", in parts in "state.patch".
// Every key is always present.
struct AppState {
  std::string desktop_platform = "macos";
  std::vector<Profile> profiles;
  std::string active_profile_id;
  MusicState music;
  LyricsState lyrics;
  SystemState system;
  ObsState obs;
  std::vector<Device> devices;
};

void to_json(json& j, const AppState& s);
void to_json(ordered_json& j, const AppState& s);

// {"type":"state.snapshot","state":<the whole state>} with "targetToken" when given.
json state_snapshot_message(const AppState& state, const std::optional<std::string>& target_token = std::nullopt);
// {"type":"state.patch","state":<parts>}; `parts` is an object holding one or more state keys.
json state_patch_message(json parts);

// ---- Pairing bookkeeping -----------------------------------------------------------------

// The open pairing window.
struct PairingSession {
  std::string id;
  std::string pin;
  std::string desktop_id;
  std::string desktop_name;
  std::string pair_url;
  std::string expires_at;  // YYYY-MM-DDTHH:MM:SS.mmmZ

  bool operator==(const PairingSession&) const = default;
};

void to_json(json& j, const PairingSession& s);
void to_json(ordered_json& j, const PairingSession& s);

// Wrong-PIN bookkeeping of one client address.
struct PairingFailure {
  std::chrono::steady_clock::time_point window_start;
  std::uint8_t failures = 0;
  std::optional<std::chrono::steady_clock::time_point> locked_until;
};

// One confirmed pairing, kept so that a retried confirmation gets the same answer.
struct CompletedPairing {
  std::string session_id;
  std::string token;
  Device device;
  std::chrono::steady_clock::time_point expires_at;
  std::string client_ip;  // IPv4 or IPv6 text, without port
};

// Live connections of one device token.
struct ConnectionCounts {
  std::uint64_t network = 0;
  std::uint64_t cable = 0;
};

}  // namespace server
