// The OBS client: the connection settings in obs.json, the OBS part of the shared state, the
// command queue into the connection worker, and the worker itself.
//
// The desktop keeps one authenticated connection to OBS Studio's WebSocket server (protocol 5,
// JSON text frames). The worker is a task of the server run: it connects, identifies itself,
// follows recording, streaming and the program scene, and turns queued commands into OBS
// requests. Devices see what it learns through "state.patch" pushes of the "obs" key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "obs/obs_actions.h"
#include "support/ready_notifier.h"
#include "support/result.h"

namespace server {
struct CompanionState;
struct ObsState;
class Feature;
}  // namespace server

namespace obs {

inline constexpr const char* kConfigFile = "obs.json";

// ---- Settings ----------------------------------------------------------------------------

struct ObsConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  std::optional<std::string> password;

  bool operator==(const ObsConfig&) const = default;
};

// obs.json from the configuration directory; the defaults when anything is wrong with it.
ObsConfig load_config();
// The settings read from obs.json's text; the defaults when the text is not one object of
// the expected types or the port is outside 0 to 65535. Missing keys take their defaults.
ObsConfig parse_config(std::string_view text);
// {"host","port"[,"password"]} with a two-space indent and no trailing newline.
std::string serialize_config(const ObsConfig& config);
// Writes obs.json owner-only. Errors: "Failed to determine config directory",
// "Failed to serialize OBS config: {}", "Failed to write OBS config: {}".
support::Status save_config(const ObsConfig& config);
// {"host","port","hasPassword"[,"password"]} of what load_config gives, in that order.
nlohmann::ordered_json get_config_response();

// ---- The OBS part of the shared state ------------------------------------------------------

// One change the worker makes to the shared OBS state.
struct ObsChange {
  enum class Kind {
    attempt,     // a connection attempt begins: configured, not connected
    identified,  // OBS identified the connection: configured and connected
    scene,       // a program scene name arrived
    recording,   // a recording output state arrived
    streaming,   // a streaming output state arrived
    ended,       // the identified connection has ended
  };
  ObsChange(Kind k = Kind::attempt, std::string scene_name = {}, bool is_active = false)
      : kind(k), scene(std::move(scene_name)), active(is_active) {}

  Kind kind;
  std::string scene;  // for `scene`
  bool active;        // for `recording` and `streaming`

  void apply(server::ObsState& obs) const;
  bool operator==(const ObsChange&) const = default;
};

// Applies the change under the state lock; when connected, recording, streaming or the scene
// changed, pushes {"type":"state.patch","state":{"obs":...}} after unlocking.
void update_obs(const server::CompanionState& state, const ObsChange& change);

// ---- Commands -----------------------------------------------------------------------------

struct ToggleRecord {
  bool operator==(const ToggleRecord&) const = default;
};
struct ToggleStream {
  bool operator==(const ToggleStream&) const = default;
};
struct SwitchScene {
  std::string scene;
  bool operator==(const SwitchScene&) const = default;
};
struct ToggleSource {
  std::string scene;
  std::string source;
  bool operator==(const ToggleSource&) const = default;
};
struct ToggleMute {
  std::string input;
  bool operator==(const ToggleMute&) const = default;
};
// Drop the connection and reconnect with these settings.
struct Reload {
  ObsConfig config;
  bool operator==(const Reload&) const = default;
};
using ObsCommand = std::variant<ToggleRecord, ToggleStream, SwitchScene, ToggleSource, ToggleMute, Reload>;

// The deck action's command, or its error sentence ("Missing sceneName in obs_scene_switch",
// "Unsupported OBS action: {}", ...).
support::Result<ObsCommand> command_of_action(const nlohmann::json& action);

// An unbounded first-in first-out list that any thread may push to and one consumer takes
// from; ready (for support::wait_any) while it holds an item.
template <class T>
class ReadyDeque : public support::ReadyNotifier {
 public:
  void push(T item) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(item));
    auto wakers = std::move(wakers_);
    wakers_.clear();
    lock.unlock();
    for (auto& [id, waker] : wakers) waker();
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

  std::uint64_t notify_when_ready(std::function<void()> waker) override {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return 0;
    const std::uint64_t id = ++next_id_;
    wakers_.emplace(id, std::move(waker));
    return id;
  }
  bool cancel_notify(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    return wakers_.erase(id) > 0;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

// The queue into the worker: open while a worker holds it.
class CommandQueue final : public ReadyDeque<ObsCommand> {
 public:
  // False when the queue is closed (no worker holds it); the command is then dropped.
  bool push(ObsCommand command);
  // Opens the queue for a new worker; false when one already holds it.
  bool open();
  // The worker has gone: later pushes fail and what waits is dropped.
  void close();
  bool is_open() const;

 private:
  mutable std::mutex open_mutex_;
  bool open_ = false;
};

// What the rest of the program holds of the OBS client: the sending end of the command queue.
// Built by the OBS feature, which offers it to other features as their ObsActions.
class ObsClient final : public ObsActions {
 public:
  ObsClient();

  // See ObsActions.
  support::Status send_obs_action(const nlohmann::json& action) override;

  // Saves the settings; on success a running worker reconnects with them. Errors: those of
  // save_config (nothing is queued then).
  support::Status save_config_and_reload(ObsConfig config);

  // The worker's side.
  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }
  // True once a worker has been started in this process.
  bool started() const;
  void mark_started();

 private:
  std::shared_ptr<CommandQueue> queue_;
  mutable std::mutex mutex_;
  bool started_ = false;
};

// ---- The connection worker -----------------------------------------------------------------

// OBS's challenge-response authentication: base64(SHA-256(base64(SHA-256(password + salt)) +
// challenge)), standard base64 with padding.
std::string compute_auth_response(std::string_view password, std::string_view salt, std::string_view challenge);

struct WorkerTimings {
  std::chrono::milliseconds short_wait{3000};      // after a failed connection or handshake
  std::chrono::milliseconds reconnect_wait{2000};  // after an identified connection ended
  std::chrono::milliseconds handshake_limit{10000};  // for Hello, for Identified, for the upgrade
};

// Keeps a connection to OBS for ever: returns only when cancelled (with the run) or dropped.
// Reads obs.json once when it begins. Takes the queue's consuming end; the caller opened it.
boost::asio::awaitable<void> run_obs_worker(server::CompanionState state, std::shared_ptr<CommandQueue> queue,
                                            WorkerTimings timings = {});

// Builds its own OBS client, offers it as the program's ObsActions (and, for the desktop
// window's settings, as its ObsClient), and starts the worker as a task of each server run, at
// most one at a time; its queue closes when the run ends.
std::shared_ptr<server::Feature> feature(WorkerTimings timings = {});

}  // namespace obs
