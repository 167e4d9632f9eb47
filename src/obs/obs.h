// The OBS client, as the server calls it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace server {
struct CompanionState;
}

namespace obs {

// Creates the OBS command queue (its sender kept for the life of the process, set once) and
// spawns the OBS worker task on the current asynchronous runtime with a copy of `state`.
void start(const server::CompanionState& state);

// Queues the OBS request of one deck action ("obs_record_toggle", "obs_stream_toggle",
// "obs_scene_switch", "obs_source_toggle", "obs_mute_toggle"); never waits for OBS.
support::Status send_obs_action(const nlohmann::json& action);

}  // namespace obs
