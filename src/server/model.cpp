#include "server/model.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>

#include "server/config.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/private_file.h"
#include "support/random.h"
#include "support/time.h"

namespace server {
namespace {

constexpr std::string_view kTag = "[brisquell] ";

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::optional<std::string> connection_type_of(const ConnectionCounts& c) {
  if (c.network > 0 && c.cable > 0) return "both";
  if (c.cable > 0) return "cable";
  if (c.network > 0) return "network";
  return std::nullopt;
}

}  // namespace

AppState default_app_state(const std::string& now) {
  AppState s;
  s.desktop_platform = "macos";
  auto deck = default_deck();
  s.profiles = std::move(deck.profiles);
  s.active_profile_id = std::move(deck.active_profile_id);
  s.music.is_available = false;
  s.music.is_playing = false;
  s.music.source = "os media";
  s.lyrics = LyricsState::unavailable();
  s.system.updated_at = now;
  s.obs = ObsState{};
  return s;
}

Model::Model(std::string desktop_token)
    : desktop_token_(std::move(desktop_token)), registry_writer_(std::make_shared<RegistryWriter>()) {
  const std::string now = iso_from_now(0);
  Device desktop;
  desktop.id = kDesktopDeviceId;
  desktop.name = kDesktopDeviceName;
  desktop.platform = kDesktopPlatform;
  desktop.paired_at = now;
  desktop.last_seen_at = now;
  desktop.is_connected = true;
  devices_by_token.emplace(desktop_token_, std::move(desktop));

  if (auto dir = config_dir()) load_paired_devices(*dir);

  app_state = default_app_state(now);
  sync_devices();
}

void Model::load_paired_devices(const std::filesystem::path& dir) {
  const auto path = dir / kPairedDevicesFile;
  auto text = support::read_file(path);
  if (!text && text.error().missing) return;  // nothing paired yet
  // A FIFO, socket or directory under the name is unreadable like a damaged file.
  auto stored = text ? read_stored_devices(*text)
                     : support::Result<std::vector<StoredDevice>>(support::fail(text.error().message));
  if (!stored) {
    std::string reason = support::escape(stored.error());
    auto moved = registry_writer_->set_aside_unreadable(path);
    if (!moved)
      support::log_line(kTag, "paired-devices.json cannot be read (" + reason + ") and could not be set aside (" +
                                  support::escape(moved.error()) + "); it will not be overwritten");
    else
      support::log_line(kTag, "paired-devices.json cannot be read (" + reason + "); kept as " +
                                  support::escape(moved->filename().string()) + ", no paired devices loaded");
    return;
  }
  for (auto& entry : *stored) {
    // Connection counts start empty, so no stored device is connected at start.
    if (entry.device.is_connected) entry.device.is_connected = false;
    entry.device.connection_type.reset();
    devices_by_token.insert_or_assign(std::move(entry.token), std::move(entry.device));
  }
}

std::optional<PairingSession> Model::active_session() {
  if (!pairing_session) return std::nullopt;
  std::int64_t expiry = 0;
  if (auto t = support::parse_timestamp(pairing_session->expires_at)) expiry = unix_ms(*t);
  if (unix_ms(support::system_now()) < expiry) return pairing_session;
  pairing_session.reset();
  return std::nullopt;
}

bool Model::update_device_connection_status(std::string_view token) {
  ConnectionCounts counts;
  if (auto it = connection_counts.find(std::string(token)); it != connection_counts.end()) counts = it->second;
  const bool connected = counts.network > 0 || counts.cable > 0;
  auto type = connection_type_of(counts);

  auto it = devices_by_token.find(std::string(token));
  if (it == devices_by_token.end()) return false;
  Device& device = it->second;
  const auto old_connected = device.is_connected;
  const auto old_type = device.connection_type;
  device.is_connected = connected;
  device.connection_type = std::move(type);
  if (connected) device.last_seen_at = iso_from_now(0);

  if (old_connected == device.is_connected && old_type == device.connection_type) return false;
  sync_devices();
  return true;
}

void Model::sync_devices() {
  app_state.devices.clear();
  app_state.devices.reserve(devices_by_token.size());
  for (const auto& [token, device] : devices_by_token) app_state.devices.push_back(device);
}

RegistrySave Model::registry_save() {
  RegistrySave save{registry_writer_, ++registry_generation_, {}};
  save.devices.reserve(devices_by_token.size());
  for (const auto& [token, device] : devices_by_token)
    if (device.platform != kDesktopPlatform) save.devices.push_back({token, device});
  return save;
}

RegistrySave Model::registry_catch_up() {
  RegistrySave save = registry_save();
  save.generation = --registry_generation_;
  return save;
}

support::Status Model::try_save_devices() { return registry_save().write(); }

void Model::save_devices() { registry_save().write_logged(); }

}  // namespace server
