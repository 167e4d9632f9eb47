#include "platform/inputsim.h"

#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::inputsim {

support::Result<std::unique_ptr<Injector>> Injector::create(const Settings& settings) {
  if (auto f = sim_failure("inputsim.create")) return support::fail(*f);
  auto permissions = sim_get("permissions");
  if (permissions.is_object()) {
    auto it = permissions.find("accessibility");
    if (it != permissions.end() && it->is_boolean() && !it->get<bool>()) {
      if (settings.open_prompt_to_get_permissions) journal("inputsim.permission_prompt");
      return support::fail("the accessibility permission is not granted");
    }
  }
  return std::unique_ptr<Injector>(new Injector());
}

support::Status Injector::move_relative(std::int32_t dx, std::int32_t dy) {
  if (auto f = sim_failure("inputsim.move")) return support::fail(*f);
  cg::Point c = cg::simulated_cursor();
  sim_set("cursor", {{"x", c.x + dx}, {"y", c.y + dy}});
  journal("inputsim.move", {{"dx", dx}, {"dy", dy}});
  return support::ok();
}

support::Status Injector::button(Button button, Direction direction) {
  if (auto f = sim_failure("inputsim.button")) return support::fail(*f);
  const char* d = direction == Direction::Press ? "press" : direction == Direction::Release ? "release" : "click";
  journal("inputsim.button", {{"button", button == Button::Left ? "left" : "right"}, {"direction", d}});
  return support::ok();
}

support::Status Injector::scroll(std::int32_t steps, Axis axis) {
  if (auto f = sim_failure("inputsim.scroll")) return support::fail(*f);
  journal("inputsim.scroll", {{"axis", axis == Axis::Horizontal ? "horizontal" : "vertical"}, {"steps", steps}});
  return support::ok();
}

}  // namespace platform::inputsim
