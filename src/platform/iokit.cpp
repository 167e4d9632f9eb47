#include "platform/iokit.h"

#include <chrono>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::iokit {

class Library {};
class Client {};

support::Result<std::shared_ptr<Library>> open() {
  if (auto f = sim_failure("iokit.open")) return support::fail(*f);
  return std::make_shared<Library>();
}

support::Status lookup(const Library&) {
  if (auto f = sim_failure("iokit.lookup")) return support::fail(*f);
  return support::ok();
}

support::Result<std::shared_ptr<Client>> client_create(const Library&) {
  if (auto f = sim_failure("iokit.client_create")) return support::fail(*f);
  return std::make_shared<Client>();
}

support::Result<KeyboardEvent> create_keyboard_event(const Library&, std::uint32_t usage_page, std::uint32_t usage,
                                                     bool down) {
  if (auto f = sim_failure("iokit.event_create")) return support::fail(*f);
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return KeyboardEvent{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                       usage_page, usage, down};
}

void dispatch(const Client&, const KeyboardEvent& event) {
  journal("iokit.dispatch", {{"usagePage", event.usage_page}, {"usage", event.usage}, {"down", event.down}});
}

}  // namespace platform::iokit
