// The system's HID event service (the private IOKit event-system functions), as the simulated
// Mac offers it. On the Mac the functions are looked up by name in the IOKit library at run
// time; here nothing is loaded, and each step can be made to fail by its api name:
//   "iokit.open"          the library cannot be opened
//   "iokit.lookup"        a function is missing
//   "iokit.client_create" no event-system client
//   "iokit.event_create"  no keyboard event
// Dispatching a keyboard event journals {"api":"iokit.dispatch","usagePage","usage","down"}.
#pragma once

#include <cstdint>
#include <memory>

#include "support/result.h"

namespace platform::iokit {

class Library;
class Client;

struct KeyboardEvent {
  std::uint64_t timestamp = 0;
  std::uint32_t usage_page = 0;
  std::uint32_t usage = 0;
  bool down = false;
};

// The opened library (closed when the last handle goes).
support::Result<std::shared_ptr<Library>> open();
// Looks up the three functions the keyboard road needs.
support::Status lookup(const Library& library);
// A simple event-system client (released when the handle goes).
support::Result<std::shared_ptr<Client>> client_create(const Library& library);
// A keyboard event stamped with the current host time.
support::Result<KeyboardEvent> create_keyboard_event(const Library& library, std::uint32_t usage_page,
                                                     std::uint32_t usage, bool down);
void dispatch(const Client& client, const KeyboardEvent& event);

}  // namespace platform::iokit
