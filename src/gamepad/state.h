// One controller state as a device sends it, its reader, and the helper line it becomes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace gamepad {

struct GamepadState {
  std::optional<std::uint64_t> seq;
  std::vector<std::string> buttons;  // in the order received, duplicates kept
  float left_x = 0, left_y = 0, right_x = 0, right_y = 0;  // -1..1
  float left_trigger = 0, right_trigger = 0;                 // 0..1
};

// One of the 16 button names devices may send (case-sensitive); the trigger buttons are not
// among them, triggers travel as axes.
bool is_known_button(std::string_view name);

// Reads a "gamepad.state" message (other members are ignored). The first failure wins:
// "controller state is missing buttons", "controller state contains an unknown button",
// "controller state is missing <axis>", "controller <axis> is outside its valid range".
// "seq" counts only as a non-negative JSON integer; anything else means no sequence number.
support::Result<GamepadState> parse_state(const nlohmann::json& message);

// The helper's command line for the state (without its line feed): {"buttons":[...],
// "leftTrigger":..,"leftX":..,"leftY":..,"rightTrigger":..,"rightX":..,"rightY":..,
// "type":"gamepad"}, each axis the exact value of its float.
std::string helper_line(const GamepadState& state);

}  // namespace gamepad
