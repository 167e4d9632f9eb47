// What the simulated CoreGraphics facility shares between its files.
#pragma once

#include <utility>
#include <vector>

#include "platform/cg.h"

namespace platform::cg::detail {

// The virtual displays that have modes, with their bounds, in creation order.
std::vector<std::pair<DisplayId, Rect>> virtual_display_bounds();
// The physical displays of the simulated state, with their bounds.
std::vector<std::pair<DisplayId, Rect>> physical_display_bounds();

}  // namespace platform::cg::detail
