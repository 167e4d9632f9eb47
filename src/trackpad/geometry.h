// Display geometry for keeping the pointer on screen.
#pragma once

#include <span>
#include <vector>

#include "platform/cg.h"

namespace trackpad {

using Point = platform::cg::Point;
using Rect = platform::cg::Rect;

// x >= r.x, y >= r.y, x < r.x + width, y < r.y + height.
bool rect_contains(const Rect& r, Point p);
bool any_contains(std::span<const Rect> rects, Point p);

// The rectangles of the active displays in the order the system lists them; empty when the
// list cannot be read.
std::vector<Rect> active_display_bounds();

// Where a relative move from `position` by `delta` may land: the target itself when some
// display holds it; otherwise the target clamped to the first display that holds the
// position (to its last whole point); unchanged when no display holds the position.
Point bounded_pointer_destination(std::span<const Rect> rects, Point position, Point delta);

}  // namespace trackpad
