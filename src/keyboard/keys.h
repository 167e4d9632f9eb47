// The key vocabulary of the keyboard: hotkey names, HID usages and reports, macOS key codes, and
// the checks of a "keyboard.event" message. Pure functions; nothing here presses a key.
//
// Key names (lower case after normalisation): the modifiers "fn", "alt", "meta", "ctrl",
// "shift", "primary" (the command key here); named keys ("escape", "enter", "pageup",
// "numpad_7", "f5", ...); one character of the US layout.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace keyboard {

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

void push_unique_key(std::vector<std::string>& keys, std::string_view key);

// "\n", "\r", "\r\n" become "enter" and " " becomes "space"; none for the empty text.
std::optional<std::string> normalize_remote_key(std::string_view key);
bool is_supported_remote_key(std::string_view key);
// One of the fifteen "system_..." names, compared exactly.
bool is_system_key_name(std::string_view key);

// The checks of one "keyboard.event" message, queueing nothing. Errors: the message of the
// field that does not read ("unsupported remote keyboard event", ...).
support::Status check_keyboard_event(const nlohmann::json& message);

}  // namespace keyboard
