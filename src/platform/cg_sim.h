// What the simulated CoreGraphics facility shares between its files.
#pragma once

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

}  // namespace platform::cg::detail
