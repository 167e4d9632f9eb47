// The roads a key takes to the system (private to keyboard): the virtual keyboard of the HID
// helper, CoreGraphics events, and for system keys their own last ways.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "virtual_hid/virtual_hid.h"

namespace keyboard {

// The pauses of the system keys go through this; tests record them instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// A media command word ("play_pause", "next", "previous") to the player; true when it was taken.
using MediaCommand = std::function<bool(std::string_view word)>;

class KeyOutput {
 public:
  // An empty sleeper sleeps.
  explicit KeyOutput(std::shared_ptr<virtual_hid::SharedKeyboardClient> hid, Sleeper sleeper = {});

  virtual_hid::SharedKeyboardClient& hid() const { return *hid_; }
  void pause(std::chrono::milliseconds duration) const;
  // Where the media keys go when the virtual keyboard does not take them; empty: nowhere.
  void set_media_command(MediaCommand command);

  // Presses and releases the action's "keys": the virtual keyboard when it takes both lines,
  // else CoreGraphics events (modifiers down, the key down and up, modifiers up in reverse).
  support::Status send_hotkey(const nlohmann::json& action);
  // Performs a key going down or up, given the held list after the change.
  support::Status key_state(std::string_view key, bool down, const std::vector<std::string>& held);
  // Types the text: taps through the virtual keyboard when every character has a key, else
  // CoreGraphics events carrying the text.
  support::Status type_text(std::string_view text);
  // Carries out one "system_..." key by its road (blocks until done).
  support::Status system_key(std::string_view key);
  // Control plus an arrow key (by key code), 16 ms between events.
  support::Status workspace_shortcut(std::uint16_t arrow_keycode);

 private:
  support::Status consumer_or_auxiliary(std::uint16_t usage, std::uint16_t auxiliary);
  support::Status consumer_or_media_command(std::uint16_t usage, std::string_view word);
  support::Status hotkey(std::initializer_list<const char*> keys);
  support::Status dictation();

  std::shared_ptr<virtual_hid::SharedKeyboardClient> hid_;
  Sleeper sleeper_;
  mutable std::mutex media_mutex_;
  MediaCommand media_command_;
};

// One CoreGraphics key-down or key-up event with the given flags, at the HID event tap.
support::Status post_macos_key(std::uint16_t keycode, bool down, std::uint64_t flags);
// Posts an auxiliary (special) key's press and release as system-defined events.
support::Status post_macos_auxiliary_key(std::uint16_t key);

}  // namespace keyboard
