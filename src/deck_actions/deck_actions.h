// Deck actions: their rules, and running one (hotkey, application, web page, volume, media
// command or OBS request) through the services of the features that carry them out.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace server {
class Feature;  // server/feature.h
}
namespace keyboard {
class Keyboard;  // keyboard/keyboard.h
}
namespace media {
class MediaControl;  // media/media_control.h
}
namespace obs {
class ObsActions;  // obs/obs_actions.h
}

namespace deck_actions {

// ---- Deck actions. ----
//
// An action is a JSON object whose "type" selects it: "hotkey" ("keys"), "open_app" ("path",
// optional "args"), "open_url" ("url"), "volume_up", "volume_down", "volume_mute",
// "media_next", "media_previous", "media_play_pause", "page_switch" ("pageId"),
// "profile_switch" ("profileId"), "obs_scene_switch" ("sceneName"), "obs_source_toggle"
// ("sceneName", "sourceName"), "obs_mute_toggle" ("inputName"), "obs_record_toggle",
// "obs_stream_toggle". Lengths are UTF-8 bytes; trimming removes Unicode white space.

// The first rule the action breaks, as the sentence shown to people; touches nothing.
support::Status validate_action(const nlohmann::json& action);
// Success when `key` holds a string of 1 to 256 bytes after trimming; else `label` followed
// by " action has no valid target".
support::Status validate_nonempty_action_field(const nlohmann::json& action, std::string_view key,
                                               std::string_view label);
// The "path" of an "open_app" action trimmed, without one pair of enclosing quotes, trimmed
// again; empty when it holds a NUL byte.
std::string normalize_launch_target(std::string_view path);
// The arguments of the Mac's "open" tool for an "open_app" action (validated): the target
// ("~/" expanded with HOME), "-a" before a bare application name, "--args" and the launch
// arguments.
support::Result<std::vector<std::string>> open_app_arguments(const nlohmann::json& action);
// Runs "open" with `args` to completion through the program runner. Errors: "could not " +
// label + ": " + the runner's error or the tool's trimmed standard error, or "could not " +
// label + " (exit " + "exit status: N" or "signal: N (SIGNAME)" + ")".
support::Status run_launcher(const std::vector<std::string>& args, std::string_view label);
// What running a deck action reaches of other features; a missing one makes the actions that
// need it fail with their sentence ("keyboard is not available", "media command was not
// handled: ...", "OBS client is not running").
struct ActionTargets {
  std::shared_ptr<keyboard::Keyboard> keyboard;
  std::shared_ptr<media::MediaControl> media;
  std::shared_ptr<obs::ObsActions> obs;
};

// Blocking: validates one deck action and runs it (hotkey, application, web page, volume,
// media command or OBS request). "page_switch" and "profile_switch" are applied to the deck
// by its owner and answer "unsupported deck action: " here. Callers run it on the blocking
// pool.
support::Status execute_blocking(const ActionTargets& targets, const nlohmann::json& action);

// The deck actions as the deck reaches them through the service registry.
class DeckActions {
 public:
  virtual ~DeckActions() = default;
  // execute_blocking with the targets the program offers.
  virtual support::Status execute_blocking(const nlohmann::json& action) = 0;
};

// Deck actions as a feature of the companion server: the DeckActions service, which finds the
// keyboard, the media control and the OBS client when the program attaches and lets go of
// them when it ends.
std::shared_ptr<server::Feature> feature();

}  // namespace deck_actions
