// The keyboard as other features reach it: the remote keyboard ("keyboard.event"), the system
// keys and the hotkeys of deck actions, over one keyboard-mode helper of the HID helper.
//
// The keyboard feature owns the helper, the remote keyboard's worker thread
// ("orbalune-keyboard") and the system-gesture thread ("orbalune-system-gesture"); both start
// on first use and are stopped and joined when the feature's hold is dropped. It offers the
// Keyboard service below; synthesized keys try the virtual keyboard first, then CoreGraphics
// keyboard events, then, for system keys, their own last way. The media keys fall back to the
// media feature's media control when the program has one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "support/result.h"
#include "virtual_hid/virtual_hid.h"

namespace server {
class Feature;  // server/feature.h
}

namespace keyboard {

// The keyboard's service, found by type in the program's registry.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Blocking: presses and releases the action's "keys" (the virtual keyboard when it takes
  // both lines, else CoreGraphics events: modifiers down, the key down and up, modifiers up
  // in reverse). Errors: the hotkey's validation sentence or the event road's failure.
  virtual support::Status send_hotkey(const nlohmann::json& action) = 0;
  // Queues "system_space_left" or "system_space_right" to the system-gesture thread without
  // waiting. Errors: "unsupported trackpad system key", "trackpad system-key worker
  // unavailable" (two keys already wait, or the keyboard has stopped), "could not start
  // trackpad system-gesture worker".
  virtual support::Status queue_system_gesture(std::string_view key) = 0;
};

// How the desktop's set-up checks learn whether the virtual keyboard can be used, found by
// type in the program's registry beside the Keyboard.
class KeyboardHelperProbe {
 public:
  virtual ~KeyboardHelperProbe() = default;
  // Whether the keyboard-mode helper runs; starts nothing and sends nothing, so the keys a
  // device holds stay held.
  virtual bool helper_ready_without_input() = 0;
  // Sends one report with no modifier and no key, starting the helper when it does not run;
  // true when it was written.
  virtual bool send_empty_report() = 0;
};

struct Options {
  // Starts the keyboard-mode helper; the default finds keelhid and starts it with
  // "--keyboard".
  virtual_hid::KeyboardClient::Starter start_helper;
};

// The keyboard as a feature of the companion server: the Keyboard service, the
// "keyboard.event" row and the release of a departing device's held keys.
std::shared_ptr<server::Feature> feature(Options options = {});

}  // namespace keyboard
