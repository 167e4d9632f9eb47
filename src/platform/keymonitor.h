// The application's local key-event monitor (the AppKit local event monitor), as the
// simulated Mac offers it.
//
// Installing journals {"api":"keymonitor.install","mask":[types]} and keeps the handler;
// removing journals {"api":"keymonitor.remove"}. The simulated Mac has no keyboard of its
// own: deliver() hands it an event (tests call it; the desktop shell feeds it its window's key
// events) and answers whether the application still sees it. A handler may remove monitors,
// its own included, while it runs.
//
// Failures by api name: "keymonitor.install" (no monitor is installed).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace platform::keymonitor {

inline constexpr int kKeyDown = 10;
inline constexpr int kFlagsChanged = 12;

// Modifier flags of an event.
inline constexpr std::uint64_t kShiftFlag = 0x20000;
inline constexpr std::uint64_t kControlFlag = 0x40000;
inline constexpr std::uint64_t kOptionFlag = 0x80000;
inline constexpr std::uint64_t kCommandFlag = 0x100000;

struct KeyEvent {
  int type = kKeyDown;
  std::uint64_t flags = 0;
  std::uint16_t keycode = 0;
  // The characters ignoring modifiers; none for events that have none.
  std::optional<std::string> characters;
};

enum class Verdict { pass, swallow };
using Handler = std::function<Verdict(const KeyEvent&)>;
using MonitorId = std::uint64_t;

// Installs a monitor for the event types in `mask`.
support::Result<MonitorId> install(std::vector<int> mask, Handler handler);
// Removes the monitor; an unknown id does nothing beyond the journal entry.
void remove(MonitorId id);

// Offers the event to each installed monitor whose mask holds its type, oldest first; the
// first that swallows it ends the delivery.
Verdict deliver(const KeyEvent& event);
// How many monitors are installed.
std::size_t installed_count();

}  // namespace platform::keymonitor
