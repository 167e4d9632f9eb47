#include "platform/accessibility.h"

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::accessibility {

bool is_trusted(bool prompt) {
  if (prompt) journal("accessibility.is_trusted", {{"prompt", true}});
  auto permissions = sim_get("permissions");
  if (!permissions.is_object()) return true;
  auto it = permissions.find("accessibility");
  return it == permissions.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace platform::accessibility
