// The input-simulation library the pointer falls back on when neither the virtual HID helper
// nor CoreGraphics events work: relative pointer moves, button presses and releases, clicks
// and smooth scrolling by whole steps.
//
// Simulated: every effect is journaled ("inputsim.move" {"dx","dy"}, "inputsim.button"
// {"button","direction"}, "inputsim.scroll" {"axis","steps"}) and a relative move also moves
// the simulated pointer (state key "cursor", see platform/cg.h). Creating an injector needs
// the accessibility permission: state key "permissions" {"accessibility": false} refuses it,
// and journals "inputsim.permission_prompt" when the settings ask for the system prompt.
// Failures can be injected under "inputsim.create", "inputsim.move", "inputsim.button" and
// "inputsim.scroll".
#pragma once

#include <cstdint>
#include <memory>

#include "support/result.h"

namespace platform::inputsim {

struct Settings {
  // Open the system's accessibility permission prompt when the permission is missing.
  bool open_prompt_to_get_permissions = true;
};

enum class Button { Left, Right };
enum class Direction { Press, Release, Click };
enum class Axis { Horizontal, Vertical };

class Injector {
 public:
  static support::Result<std::unique_ptr<Injector>> create(const Settings& settings);

  support::Status move_relative(std::int32_t dx, std::int32_t dy);
  support::Status button(Button button, Direction direction);
  // Smooth-scrolls by `steps` whole steps on `axis`.
  support::Status scroll(std::int32_t steps, Axis axis);

 private:
  Injector() = default;
};

}  // namespace platform::inputsim
