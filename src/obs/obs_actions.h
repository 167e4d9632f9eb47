// The OBS client's command queue as other features reach it through the service registry (the
// deck's OBS actions).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace obs {

class ObsActions {
 public:
  virtual ~ObsActions() = default;
  // Queues the OBS request of one deck action ("obs_record_toggle", "obs_stream_toggle",
  // "obs_scene_switch", "obs_source_toggle", "obs_mute_toggle"); never waits for OBS. Errors:
  // the action's own sentence, "OBS client is not running" before the first start,
  // "Failed to dispatch OBS action: channel closed" once the worker has gone.
  virtual support::Status send_obs_action(const nlohmann::json& action) = 0;
};

}  // namespace obs
