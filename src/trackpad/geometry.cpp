#include "trackpad/geometry.h"

#include <algorithm>

namespace trackpad {

bool rect_contains(const Rect& r, Point p) {
  return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

bool any_contains(std::span<const Rect> rects, Point p) {
  return std::any_of(rects.begin(), rects.end(), [&](const Rect& r) { return rect_contains(r, p); });
}

std::vector<Rect> active_display_bounds() {
  namespace cg = platform::cg;
  auto count = cg::active_display_count();
  if (!count) return {};
  auto ids = cg::active_display_list(*count);
  if (!ids) return {};
  std::vector<Rect> rects;
  std::size_t n = std::min<std::size_t>(*count, ids->size());
  rects.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto bounds = cg::display_bounds((*ids)[i]);
    if (!bounds) return {};
    rects.push_back(*bounds);
  }
  return rects;
}

Point bounded_pointer_destination(std::span<const Rect> rects, Point position, Point delta) {
  Point target{position.x + delta.x, position.y + delta.y};
  if (any_contains(rects, target)) return target;
  for (const Rect& r : rects) {
    if (!rect_contains(r, position)) continue;
    return Point{std::clamp(target.x, r.x, r.x + std::max(r.width - 1, 0.0)),
                 std::clamp(target.y, r.y, r.y + std::max(r.height - 1, 0.0))};
  }
  return target;
}

}  // namespace trackpad
