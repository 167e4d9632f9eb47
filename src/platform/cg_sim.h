// What the simulated CoreGraphics facility shares between its files.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cg.h"

namespace platform::cg::detail {

// The virtual displays that have modes, with their bounds, in creation order.
std::vector<std::pair<DisplayId, Rect>> virtual_display_bounds();
// The physical displays of the simulated state, with their bounds.
std::vector<std::pair<DisplayId, Rect>> physical_display_bounds();
// The first physical display the simulated state marks "main", if any.
std::optional<DisplayId> marked_main_display();

// Whether field 9 of an event of this type is its key code (key down, key up, flags changed).
bool has_keycode(EventType type);
// A double as an integer field reads it: truncated towards zero, NaN as 0, saturated.
std::int64_t truncated(double v);
// Now on the clock of event time stamps.
std::uint64_t now_timestamp();

// An event that passed every tap on its way acts on the simulated system: a mouse event moves
// the pointer (unless mouse and cursor are dissociated), a media key press reaches the player.
void reach_system(const Event& event);
// Queues a posted event for the taps on its way (HID and session taps for the HID tap, session
// taps for a session tap); false when there is none, and the event goes straight on.
bool route_to_taps(TapLocation tap, const Event& event);

}  // namespace platform::cg::detail
