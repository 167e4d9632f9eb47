// Deck actions: their rules and how each one runs.
#include <nlohmann/json.hpp>

#include <string.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "deck_actions/deck_actions.h"
#include "deck_actions/url.h"
#include "keyboard/keyboard.h"
#include "keyboard/keys.h"
#include "media/media_control.h"
#include "obs/obs_actions.h"
#include "platform/process.h"
#include "support/utf8.h"

namespace deck_actions {
namespace {

constexpr std::size_t kMaxTargetBytes = 256;
constexpr std::size_t kMaxLaunchTargetBytes = 2048;
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::size_t kMaxLaunchArgs = 32;
constexpr std::size_t kMaxLaunchArgBytes = 1024;

constexpr const char* kNoApplication = "open app action has no valid application";
constexpr const char* kBadArguments = "application arguments are invalid or too long";
constexpr const char* kNoUrl = "open URL action has no URL";

const std::string* string_member(const nlohmann::json& action, std::string_view key) {
  if (!action.is_object()) return nullptr;
  auto it = action.find(key);
  if (it == action.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The launch arguments of an "open_app" action: none when "args" is absent or not an array.
support::Result<std::vector<std::string>> launch_arguments(const nlohmann::json& action) {
  std::vector<std::string> out;
  auto it = action.find("args");
  if (it == action.end() || !it->is_array()) return out;
  if (it->size() > kMaxLaunchArgs) return support::fail(kBadArguments);
  for (const auto& arg : *it) {
    if (!arg.is_string()) return support::fail(kBadArguments);
    const auto& text = arg.get_ref<const std::string&>();
    if (text.size() > kMaxLaunchArgBytes || text.find('\0') != std::string::npos) return support::fail(kBadArguments);
    out.push_back(text);
  }
  return out;
}

support::Status validate_open_app(const nlohmann::json& action) {
  const std::string* path = string_member(action, "path");
  if (!path) return support::fail(kNoApplication);
  const std::string target = normalize_launch_target(*path);
  if (target.empty() || target.size() > kMaxLaunchTargetBytes) return support::fail(kNoApplication);
  if (auto args = launch_arguments(action); !args) return support::fail(args.error());
  return {};
}

support::Result<std::string> checked_url(const nlohmann::json& action) {
  const std::string* url = string_member(action, "url");
  if (!url) return support::fail(kNoUrl);
  const std::string_view trimmed = support::trim_unicode_space(*url);
  if (trimmed.empty() || trimmed.size() > kMaxUrlBytes) return support::fail(kNoUrl);
  auto scheme = absolute_url_scheme(trimmed);
  if (!scheme) return support::fail("open URL action is invalid");
  if (*scheme != "http" && *scheme != "https") return support::fail("open URL action must use HTTP or HTTPS");
  return std::string(trimmed);
}

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? std::string("SIG") + abbrev : std::string("unknown signal");
}

// How the runtime describes the end of a program.
std::string exit_text(const platform::process::Outcome& outcome) {
  if (outcome.exit_code) return "exit status: " + std::to_string(*outcome.exit_code);
  if (outcome.signal) return "signal: " + std::to_string(*outcome.signal) + " (" + signal_name(*outcome.signal) + ")";
  return "timed out";
}

support::Status not_handled(std::string_view word) {
  return support::fail("media command was not handled: " + std::string(word));
}

support::Status media_command(const ActionTargets& targets, std::string_view word) {
  if (targets.media && targets.media->command(word)) return {};
  return not_handled(word);
}

// Previous track and play/pause: the now-playing service's command, else the media key as a
// press and, only when the press was posted, a release.
support::Status media_ladder(const ActionTargets& targets, int remote_command, int media_key, std::string_view word) {
  const auto& media = targets.media;
  if (!media) return not_handled(word);
  if (media->remote_command(remote_command)) return {};
  if (media->media_key(media_key, true) && media->media_key(media_key, false)) return {};
  return not_handled(word);
}

support::Status volume(const ActionTargets& targets, std::string_view type) {
  if (targets.media && targets.media->volume(type)) return {};
  return not_handled(type);
}

support::Status obs(const ActionTargets& targets, const nlohmann::json& action) {
  if (!targets.obs) return support::fail("OBS client is not running");
  return targets.obs->send_obs_action(action);
}

support::Status hotkey(const ActionTargets& targets, const nlohmann::json& action) {
  if (!targets.keyboard) return support::fail("keyboard is not available");
  return targets.keyboard->send_hotkey(action);
}

support::Status unsupported(std::string_view type) { return support::fail("unsupported deck action: " + std::string(type)); }

}  // namespace

support::Status validate_nonempty_action_field(const nlohmann::json& action, std::string_view key,
                                               std::string_view label) {
  const std::string* value = string_member(action, key);
  if (value) {
    const auto trimmed = support::trim_unicode_space(*value);
    if (!trimmed.empty() && trimmed.size() <= kMaxTargetBytes) return {};
  }
  return support::fail(std::string(label) + " action has no valid target");
}

std::string normalize_launch_target(std::string_view path) {
  std::string_view text = support::trim_unicode_space(path);
  if (text.size() >= 2 && ((text.front() == '\'' && text.back() == '\'') || (text.front() == '"' && text.back() == '"')))
    text = text.substr(1, text.size() - 2);
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(support::trim_unicode_space(text));
}

support::Status validate_action(const nlohmann::json& action) {
  const std::string* type_text = string_member(action, "type");
  if (!type_text) return support::fail("deck action has no type");
  const std::string& type = *type_text;
  if (type == "hotkey") {
    if (auto keys = keyboard::normalized_hotkey_keys(action); !keys) return support::fail(keys.error());
    return {};
  }
  if (type == "open_app") return validate_open_app(action);
  if (type == "open_url") {
    if (auto url = checked_url(action); !url) return support::fail(url.error());
    return {};
  }
  if (type == "volume_up" || type == "volume_down" || type == "volume_mute" || type == "media_next" ||
      type == "media_previous" || type == "media_play_pause" || type == "obs_record_toggle" ||
      type == "obs_stream_toggle")
    return {};
  if (type == "page_switch") return validate_nonempty_action_field(action, "pageId", "page");
  if (type == "profile_switch") return validate_nonempty_action_field(action, "profileId", "profile");
  if (type == "obs_scene_switch") return validate_nonempty_action_field(action, "sceneName", "OBS scene");
  if (type == "obs_source_toggle") {
    if (auto scene = validate_nonempty_action_field(action, "sceneName", "OBS scene"); !scene) return scene;
    return validate_nonempty_action_field(action, "sourceName", "OBS source");
  }
  if (type == "obs_mute_toggle") return validate_nonempty_action_field(action, "inputName", "OBS input");
  return unsupported(type);
}

support::Result<std::vector<std::string>> open_app_arguments(const nlohmann::json& action) {
  const std::string* path = string_member(action, "path");
  std::string target = path ? normalize_launch_target(*path) : std::string();
  if (target.empty()) return support::fail("open app action has no application");
  auto launch = launch_arguments(action);
  if (!launch) return support::fail(launch.error());
  if (target.size() >= 2 && target.starts_with("~/")) {
    if (const char* home = std::getenv("HOME"))
      target = support::utf8_lossy((std::filesystem::path(home) / target.substr(2)).string());
  }
  std::vector<std::string> args;
  if (target.find('/') != std::string::npos || target.ends_with(".app")) {
    args.push_back(std::move(target));
  } else {
    args.push_back("-a");
    args.push_back(std::move(target));
  }
  if (!launch->empty()) {
    args.push_back("--args");
    args.insert(args.end(), launch->begin(), launch->end());
  }
  return args;
}

support::Status run_launcher(const std::vector<std::string>& args, std::string_view label) {
  const std::string could_not = "could not " + std::string(label);
  auto outcome = platform::process::run("open", args);
  if (!outcome) return support::fail(could_not + ": " + outcome.error());
  if (outcome->success()) return {};
  const std::string err = support::utf8_lossy(outcome->stderr_text);
  const std::string_view trimmed = support::trim_unicode_space(err);
  if (!trimmed.empty()) return support::fail(could_not + ": " + std::string(trimmed));
  return support::fail(could_not + " (exit " + exit_text(*outcome) + ")");
}

support::Status execute_blocking(const ActionTargets& targets, const nlohmann::json& action) {
  if (auto valid = validate_action(action); !valid) return valid;
  const std::string& type = action["type"].get_ref<const std::string&>();
  if (type == "hotkey") return hotkey(targets, action);
  if (type == "open_url") {
    auto url = checked_url(action);
    if (!url) return support::fail(url.error());
    return run_launcher({*url}, "open URL");
  }
  if (type == "open_app") {
    auto args = open_app_arguments(action);
    if (!args) return support::fail(args.error());
    return run_launcher(*args, "launch application");
  }
  if (type == "volume_up" || type == "volume_down") return volume(targets, type);
  if (type == "volume_mute") return media_command(targets, "mute");
  if (type == "media_next") return media_command(targets, "next");
  if (type == "media_previous") return media_ladder(targets, 5, 18, "previous");
  if (type == "media_play_pause") return media_ladder(targets, 2, 16, "play_pause");
  if (type.starts_with("obs_")) return obs(targets, action);
  return unsupported(type);
}

}  // namespace deck_actions
