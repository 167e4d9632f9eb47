#include <nlohmann/json.hpp>

#include "obs/obs.h"
#include "server/records.h"
#include "server/state.h"
#include "support/json.h"

namespace obs {

using support::json;

// ---- The shared state ----------------------------------------------------------------------

void ObsChange::apply(server::ObsState& obs) const {
  switch (kind) {
    case Kind::attempt:
      obs.is_configured = true;
      obs.is_connected = false;
      break;
    case Kind::identified:
      obs.is_configured = true;
      obs.is_connected = true;
      break;
    case Kind::scene:
      obs.current_scene = scene;
      break;
    case Kind::recording:
      obs.is_recording = active;
      break;
    case Kind::streaming:
      obs.is_streaming = active;
      break;
    case Kind::ended:
      obs.is_connected = false;
      break;
  }
}

void update_obs(const server::CompanionState& state, const ObsChange& change) {
  server::ObsState copy;
  bool changed = false;
  {
    auto model = state.lock_model();
    server::ObsState& obs = model->app_state.obs;
    const server::ObsState before = obs;
    change.apply(obs);
    // isConfigured is not compared: devices see it with the next push or snapshot.
    changed = obs.is_connected != before.is_connected || obs.is_recording != before.is_recording ||
              obs.is_streaming != before.is_streaming || obs.current_scene != before.current_scene;
    copy = obs;
  }
  if (changed) server::broadcast(state, server::state_patch_message(json{{"obs", copy}}));
}

// ---- Deck actions --------------------------------------------------------------------------

support::Result<ObsCommand> command_of_action(const json& action) {
  auto text = [&action](const char* key) -> std::optional<std::string> {
    if (!action.is_object()) return std::nullopt;
    auto it = action.find(key);
    if (it == action.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string type = text("type").value_or("");
  if (type == "obs_record_toggle") return ToggleRecord{};
  if (type == "obs_stream_toggle") return ToggleStream{};
  if (type == "obs_scene_switch") {
    auto scene = text("sceneName");
    if (!scene) return support::fail("Missing sceneName in obs_scene_switch");
    return SwitchScene{std::move(*scene)};
  }
  if (type == "obs_source_toggle") {
    auto scene = text("sceneName");
    if (!scene) return support::fail("Missing sceneName in obs_source_toggle");
    auto source = text("sourceName");
    if (!source) return support::fail("Missing sourceName in obs_source_toggle");
    return ToggleSource{std::move(*scene), std::move(*source)};
  }
  if (type == "obs_mute_toggle") {
    auto input = text("inputName");
    if (!input) return support::fail("Missing inputName in obs_mute_toggle");
    return ToggleMute{std::move(*input)};
  }
  return support::fail("Unsupported OBS action: " + type);
}

// ---- The command queue ---------------------------------------------------------------------

bool CommandQueue::push(ObsCommand command) {
  std::lock_guard lock(open_mutex_);
  if (!open_) return false;
  ReadyDeque::push(std::move(command));
  return true;
}

bool CommandQueue::open() {
  std::lock_guard lock(open_mutex_);
  if (open_) return false;
  open_ = true;
  return true;
}

void CommandQueue::close() {
  std::lock_guard lock(open_mutex_);
  open_ = false;
  clear();
}

bool CommandQueue::is_open() const {
  std::lock_guard lock(open_mutex_);
  return open_;
}

// ---- The client ----------------------------------------------------------------------------

ObsClient::ObsClient() : queue_(std::make_shared<CommandQueue>()) {}

bool ObsClient::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void ObsClient::mark_started() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

support::Status ObsClient::send_obs_action(const json& action) {
  auto command = command_of_action(action);
  if (!command) return support::fail(command.error());
  if (!started()) return support::fail("OBS client is not running");
  if (!queue_->push(std::move(*command))) return support::fail("Failed to dispatch OBS action: channel closed");
  return {};
}

support::Status ObsClient::save_config_and_reload(ObsConfig config) {
  auto saved = save_config(config);
  if (!saved) return saved;
  // A queue whose worker has gone drops it; the settings take effect at the next start.
  if (started()) (void)queue_->push(Reload{std::move(config)});
  return {};
}

}  // namespace obs
