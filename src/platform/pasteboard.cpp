#include "platform/pasteboard.h"

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::pasteboard {

std::optional<std::string> get_text() {
  if (sim_failure("pasteboard.get_text")) return std::nullopt;
  auto value = sim_get(kStateKey);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

support::Status set_text(std::string_view text) {
  if (auto f = sim_failure("pasteboard.set_text")) return support::fail(*f);
  std::string copy(text);
  journal("pasteboard.set_text", {{"text", copy}});
  sim_set(kStateKey, std::move(copy));
  return support::ok();
}

}  // namespace platform::pasteboard
