// Deck actions, hotkeys and the remote keyboard, as the server and other modules call them.
//
// Key names (lower case after normalisation): the modifiers "fn", "alt", "meta", "ctrl",
// "shift", "primary" (the command key here); named keys ("escape", "enter", "pageup",
// "numpad_7", "f5", ...); one character of the US layout. Synthesized keys try the virtual
// keyboard of the HID helper first, then CoreGraphics keyboard events, then, for system keys,
// their own last way.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace server {
class Feature;  // server/feature.h
}

namespace deck_actions {

// ---- The deck's action services: what deck actions need of modules built elsewhere. ----

struct ActionServices {
  // Sends a media command ("play_pause", "next", "previous", "mute", ...) to the playing
  // application; false when nothing took it. Filled by the media module; empty until then.
  std::function<bool(std::string_view command)> media_command{};
  // The system's now-playing service: a command by number (2 toggles play/pause, 5 goes to the
  // previous track); true when it was accepted. Filled by the media module.
  std::function<bool(int command)> media_remote_command{};
  // One media key event (16 play/pause, 18 previous, ...) as a press or a release; true when
  // it was posted. Filled by the media module.
  std::function<bool(int key, bool down)> post_media_key{};
  // The output volume: "volume_up" or "volume_down"; false when not handled. Filled by the
  // output-volume module.
  std::function<bool(std::string_view command)> volume_command{};
  // Queues the OBS request of an "obs_..." action (the whole action). Filled by the OBS module;
  // empty while no OBS client runs.
  std::function<support::Status(const nlohmann::json& action)> obs_action{};
};
// Replaces the table (thread-safe); callers read a copy.
void install_action_services(ActionServices services);
ActionServices action_services();

// ---- Key names, key codes and hotkeys. ----

// The "keys" of a hotkey action checked and normalised: modifiers first (in the order they
// first appear, without repeats), then the one non-modifier key. Errors are the validation
// messages of hotkey actions ("hotkey must contain between 1 and 8 keys", ...).
support::Result<std::vector<std::string>> normalized_hotkey_keys(const nlohmann::json& action);

struct HidUsage {
  std::uint8_t usage = 0;
  bool shift = false;
  friend bool operator==(const HidUsage&, const HidUsage&) = default;
};
// One character as written (upper case means shift), or a longer name lower-cased.
std::optional<HidUsage> mac_hid_usage(std::string_view key);

struct KeyboardReport {
  std::uint8_t modifiers = 0;  // 1 control, 2 shift, 4 option, 8 command
  std::vector<std::uint8_t> keys;
  friend bool operator==(const KeyboardReport&, const KeyboardReport&) = default;
};
// None when a name has no usage, the list holds "fn", or more than six distinct usages.
std::optional<KeyboardReport> mac_hid_keyboard_report(const std::vector<std::string>& names);

struct MacKeycode {
  std::uint16_t code = 0;
  bool shift = false;
  friend bool operator==(const MacKeycode&, const MacKeycode&) = default;
};
// The virtual key code of a lower-case name or character, compared exactly.
std::optional<MacKeycode> mac_keycode(std::string_view key);

// Presses and releases the action's "keys": the virtual keyboard when it takes both lines,
// else CoreGraphics events (modifiers down, the key down and up, modifiers up in reverse).
support::Status send_hotkey(const nlohmann::json& action);
// One CoreGraphics key-down or key-up event with the given flags, at the HID event tap.
support::Status post_macos_key(std::uint16_t keycode, bool down, std::uint64_t flags);
void push_unique_key(std::vector<std::string>& keys, std::string_view key);

// ---- The remote keyboard. ----

// One "keyboard.event" message from the device holding `token`: checked, then queued to the
// keyboard worker thread "orbalune-keyboard" (started on first use). Errors: the message of a
// field that does not read, or "could not start remote keyboard worker".
support::Status handle_keyboard_event(std::string_view token, const nlohmann::json& message);
// The same checks without queueing anything.
support::Status check_keyboard_event(const nlohmann::json& message);
// The device holding `token` went away: the worker releases the keys it holds down, newest
// first. Does nothing (and starts nothing) when the worker has not started.
void release_keyboard_token(std::string_view token);

// "\n", "\r", "\r\n" become "enter" and " " becomes "space"; none for the empty text.
std::optional<std::string> normalize_remote_key(std::string_view key);
bool is_supported_remote_key(std::string_view key);
// Performs a key going down or up, given the held list after the change.
support::Status execute_remote_key_state(std::string_view key, bool down, const std::vector<std::string>& held);
// Types the text: taps through the virtual keyboard when every character has a key, else
// CoreGraphics events carrying the text.
support::Status type_text(std::string_view text);

// ---- System keys and gesture keys. ----

// Carries out one "system_..." key by its road (blocks until done).
support::Status execute_remote_system_key(std::string_view key);
// Posts an auxiliary (special) key's press and release as system-defined events.
support::Status post_macos_auxiliary_key(std::uint16_t key);
// Control plus an arrow key (by key code), 16 ms between events.
support::Status send_macos_workspace_shortcut(std::uint16_t arrow_keycode);
// Queues "system_space_left" or "system_space_right" to the system-gesture thread without
// waiting; refused when two keys already wait.
support::Status handle_trackpad_system_key(std::string_view key);

// The pauses of the system keys go through this; tests replace it (null restores sleeping).
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void set_sleeper(Sleeper sleeper);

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
// The "volume_mute" action: the media command "mute".
support::Status send_media();

// Blocking: validates one deck action and runs it (hotkey, application, web page, volume,
// media command or OBS request). "page_switch" and "profile_switch" are applied to the deck
// by its owner and answer "unsupported deck action: " here. Callers run it on the blocking
// pool.
support::Status execute_blocking(const nlohmann::json& action);

// The remote keyboard as a feature of the companion server: the "keyboard.event" row and the
// release of a departing device's held keys.
std::shared_ptr<server::Feature> feature();

}  // namespace deck_actions
