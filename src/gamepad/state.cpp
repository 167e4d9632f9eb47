#include "gamepad/state.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/json.h"

namespace gamepad {
namespace {

using support::json;

constexpr std::string_view kButtons[] = {
    "a",         "b",          "x",          "y",          "back",       "start",       "guide",        "dpad_up",
    "dpad_down", "dpad_left",  "dpad_right", "left_stick", "right_stick", "left_bumper", "right_bumper", "reserved",
};

support::Result<float> axis(const json& message, const char* key, double lower) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number()) return support::fail(std::string("controller state is missing ") + key);
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < lower || v > 1.0)
    return support::fail(std::string("controller ") + key + " is outside its valid range");
  return static_cast<float>(v);
}

std::optional<std::uint64_t> sequence(const json& message) {
  auto it = message.find("seq");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value built in code rather than parsed may be a signed integer; non-negative counts.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

bool is_known_button(std::string_view name) {
  for (std::string_view b : kButtons)
    if (b == name) return true;
  return false;
}

support::Result<GamepadState> parse_state(const json& message) {
  if (!message.is_object()) return support::fail("controller state is missing buttons");
  auto buttons = message.find("buttons");
  if (buttons == message.end() || !buttons->is_array()) return support::fail("controller state is missing buttons");
  GamepadState s;
  s.buttons.reserve(buttons->size());
  for (const json& b : *buttons) {
    if (!b.is_string() || !is_known_button(b.get_ref<const std::string&>()))
      return support::fail("controller state contains an unknown button");
    s.buttons.push_back(b.get<std::string>());
  }
  s.seq = sequence(message);
  struct Axis {
    const char* key;
    double lower;
    float GamepadState::*field;
  };
  static constexpr Axis kAxes[] = {
      {"leftX", -1.0, &GamepadState::left_x},         {"leftY", -1.0, &GamepadState::left_y},
      {"rightX", -1.0, &GamepadState::right_x},       {"rightY", -1.0, &GamepadState::right_y},
      {"leftTrigger", 0.0, &GamepadState::left_trigger}, {"rightTrigger", 0.0, &GamepadState::right_trigger},
  };
  for (const Axis& a : kAxes) {
    auto v = axis(message, a.key, a.lower);
    if (!v) return support::fail(v.error());
    s.*(a.field) = *v;
  }
  return s;
}

std::string helper_line(const GamepadState& s) {
  json buttons = json::array();
  for (const auto& b : s.buttons) buttons.push_back(b);
  return support::dump_compact(json{{"type", "gamepad"},
                                    {"buttons", std::move(buttons)},
                                    {"leftX", support::float_value(s.left_x)},
                                    {"leftY", support::float_value(s.left_y)},
                                    {"rightX", support::float_value(s.right_x)},
                                    {"rightY", support::float_value(s.right_y)},
                                    {"leftTrigger", support::float_value(s.left_trigger)},
                                    {"rightTrigger", support::float_value(s.right_trigger)}});
}

}  // namespace gamepad
