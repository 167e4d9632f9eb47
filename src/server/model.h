// The application state of the companion server: what clients see, the paired devices, live
// connection counts, the pairing window with its bookkeeping and binary assets. What a feature
// remembers for itself beside it lives in that feature's own state. One Model exists per process, behind the state lock of CompanionState; every
// operation here runs with that lock held by the caller, and the Model has no lock of its own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/device_registry.h"
#include "server/records.h"
#include "support/result.h"

namespace server {

inline constexpr const char* kDesktopDeviceId = "desktop-dev";
inline constexpr const char* kDesktopDeviceName = "Desktop UI";
inline constexpr const char* kDesktopPlatform = "desktop";

class Model {
 public:
  // Builds the model for this process: the desktop's own device under `desktop_token`, the
  // paired devices of paired-devices.json, and the default application state with the default
  // deck. Never fails: an unreadable input falls back (no paired devices, the default deck).
  // A registry file that exists but cannot be read or parsed is set aside as
  // "paired-devices.json.unreadable-<time stamp>" (owner-only), with one log line, so that the
  // next save cannot destroy it.
  explicit Model(std::string desktop_token);

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The open pairing window, or none; a window whose expiresAt has been reached (or does not
  // read as a time) is closed on the way.
  std::optional<PairingSession> active_session();

  // Recomputes the token's isConnected and connectionType from connection_counts and refreshes
  // its lastSeenAt while connected. True when isConnected or connectionType changed; the
  // devices part of app_state is then rebuilt. False for a token without a device.
  bool update_device_connection_status(std::string_view token);

  // Replaces the devices part of app_state by copies of every device, the desktop's included.
  void sync_devices();

  // A numbered copy of every paired device except the desktop's own entry, for
  // paired-devices.json. Taken under the state lock; written after the lock is released
  // (RegistrySave::write), so no client waits on the lock while the file is synced.
  RegistrySave registry_save();
  // The same list under the number of the newest copy taken, not a new one: its write is
  // skipped when that copy is written already and waits while it is being written. For an
  // answer that may go out only once the registry holds what earlier copies hold.
  RegistrySave registry_catch_up();
  // registry_save written at once on the calling thread, for a model that is not behind the
  // state lock (or in tests). Errors: "configuration directory unavailable", or the system's
  // text of the failure.
  support::Status try_save_devices();
  // try_save_devices, logging a failure; the in-memory devices stay as they are.
  void save_devices();

  const std::string& desktop_token() const { return desktop_token_; }
  const std::shared_ptr<RegistryWriter>& registry_writer() const { return registry_writer_; }

  std::optional<PairingSession> pairing_session;
  std::map<std::string, PairingFailure> pairing_failures;      // by client IP address
  std::map<std::string, CompletedPairing> completed_pairings;  // by requestId
  std::map<std::string, Device, std::less<>> devices_by_token;
  std::map<std::string, ConnectionCounts> connection_counts;
  std::map<std::string, Asset> assets;  // by asset id
  AppState app_state;

 private:
  void load_paired_devices(const std::filesystem::path& dir);

  std::string desktop_token_;
  // Writes the registry file; it also keeps a registry file that could not be read at start
  // and could not be set aside then (the next write sets it aside first and refuses to write
  // over it otherwise).
  std::shared_ptr<RegistryWriter> registry_writer_;
  std::uint64_t registry_generation_ = 0;
};

// The default application state: desktopPlatform "macos", the default deck, music unavailable
// with source "os media", lyrics "not_found", every system figure 0 with updatedAt `now`, OBS
// all false, no devices.
AppState default_app_state(const std::string& now);

}  // namespace server
