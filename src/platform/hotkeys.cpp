#include "platform/hotkeys.h"

#include <atomic>
#include <string>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::hotkeys {

std::optional<std::uint64_t> push_mode(std::string_view mode) {
  if (sim_failure("hotkeys.push_mode")) return std::nullopt;
  static std::atomic<std::uint64_t> next{1};
  const std::uint64_t token = next.fetch_add(1);
  journal("hotkeys.push_mode", {{"mode", std::string(mode)}});
  return token;
}

void pop_mode(std::uint64_t token) { journal("hotkeys.pop_mode", {{"token", token}}); }

}  // namespace platform::hotkeys
