#include "discovery/device_admin.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "server/config.h"
#include "server/records.h"
#include "server/feature.h"
#include "support/json.h"
#include "support/log.h"
#include "support/private_file.h"

namespace server {
namespace {

constexpr const char* kComputerPlatform = "computer";
constexpr const char* kUnreadableRegistry =
    "The paired-device registry cannot be read; restore it before resetting computer pairing";

// Why the stored registry must not be rewritten, or none when it may be.
std::optional<std::string> stored_registry_error() {
  auto dir = config_dir();
  if (!dir) return "configuration directory unavailable";
  auto read = support::read_file(*dir / kPairedDevicesFile);
  if (!read && read.error().missing) return std::nullopt;  // nothing stored yet
  if (!read) return read.error().reason;
  if (!read_stored_devices(*read)) return kUnreadableRegistry;
  return std::nullopt;
}

void push_devices(const CompanionState& state, std::vector<Device> devices) {
  broadcast(state, state_patch_message(support::json{{"devices", std::move(devices)}}));
}

void close_sessions_of(const CompanionState& state, const std::string& token) {
  // No subscriber (no live session) is no error.
  (void)state.revoked_tokens.send(token);
}

}  // namespace

bool revoke_device(const CompanionState& state, std::string_view device_id) {
  std::string token;
  std::vector<Device> devices;
  RegistrySave save;
  {
    auto model = state.lock_model();
    auto& by_token = model->devices_by_token;
    auto it = std::find_if(by_token.begin(), by_token.end(), [device_id](const auto& entry) {
      return entry.second.id == device_id && entry.second.platform != kDesktopPlatform;
    });
    if (it == by_token.end()) return false;
    token = it->first;
    by_token.erase(it);
    model->connection_counts.erase(token);
    std::erase_if(model->completed_pairings, [&token](const auto& entry) { return entry.second.token == token; });
    model->sync_devices();
    save = model->registry_save();
    devices = model->app_state.devices;
  }
  // Written on this thread once the lock is released; a failure is logged.
  save.write_logged();

  release_token(state, token, ReleaseReason::unpaired);
  close_sessions_of(state, token);
  push_devices(state, std::move(devices));
  return true;
}

bool revoke_device(const PairingAdmin& admin, std::string_view device_id) { return revoke_device(admin.state, device_id); }

support::Status reset_computer_pairings(const CompanionState& state) {
  std::vector<std::string> tokens;
  std::vector<Device> devices;
  support::Status result;
  // Read before the lock is taken: no client waits on the state lock for the disk.
  const auto registry_error = stored_registry_error();
  std::optional<RegistrySave> save;
  {
    auto model = state.lock_model();
    for (const auto& [token, device] : model->devices_by_token)
      if (device.platform == kComputerPlatform) tokens.push_back(token);
    for (const auto& token : tokens) {
      model->devices_by_token.erase(token);
      model->connection_counts.erase(token);
    }
    std::erase_if(model->completed_pairings,
                  [](const auto& entry) { return entry.second.device.platform == kComputerPlatform; });
    model->pairing_session.reset();
    model->sync_devices();
    if (!registry_error) save = model->registry_save();
    devices = model->app_state.devices;
  }
  result = registry_error ? support::Status(support::fail(*registry_error)) : save->write();

  for (const auto& token : tokens) {
    release_token(state, token, ReleaseReason::unpaired);
    close_sessions_of(state, token);
  }
  push_devices(state, std::move(devices));
  return result;
}

support::Status reset_computer_pairings(const PairingAdmin& admin) { return reset_computer_pairings(admin.state); }

}  // namespace server
