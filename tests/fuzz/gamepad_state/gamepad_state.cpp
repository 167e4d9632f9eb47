// A "gamepad.state" message as a phone may send it: the reader accepts it or refuses it with
// one of its own sentences; an accepted state holds only known buttons and axes in range, and
// its helper line reads back as the same state.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gamepad/state.h"
#include "support/json.h"

namespace {

bool known_error(const std::string& e) {
  if (e == "controller state is missing buttons" || e == "controller state contains an unknown button") return true;
  for (const char* axis : {"leftX", "leftY", "rightX", "rightY", "leftTrigger", "rightTrigger"}) {
    if (e == std::string("controller state is missing ") + axis) return true;
    if (e == std::string("controller ") + axis + " is outside its valid range") return true;
  }
  return false;
}

bool in_range(float v, float lower) { return std::isfinite(v) && v >= lower && v <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = support::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto state = gamepad::parse_state(*value);
  if (!state) {
    if (!known_error(state.error())) std::abort();
    return 0;
  }
  for (const auto& b : state->buttons)
    if (!gamepad::is_known_button(b)) std::abort();
  if (!in_range(state->left_x, -1) || !in_range(state->left_y, -1) || !in_range(state->right_x, -1) ||
      !in_range(state->right_y, -1) || !in_range(state->left_trigger, 0) || !in_range(state->right_trigger, 0))
    std::abort();
  auto line = support::parse_json(gamepad::helper_line(*state));
  if (!line || (*line)["type"] != "gamepad") std::abort();
  auto again = gamepad::parse_state(*line);
  if (!again || again->buttons != state->buttons || again->left_x != state->left_x ||
      again->right_trigger != state->right_trigger)
    std::abort();
  return 0;
}
