// Where the pointer goes when it leaves a computer's rectangle or its real monitors. Both
// operations run on the capture thread for pointer events at a screen edge: they allocate
// nothing but the answer's id.
#include <algorithm>
#include <cmath>
#include <limits>

#include "computer_control/display_topology.h"
#include "computer_control/handoff.h"
#include "computer_control/layout.h"

namespace computer_control {

std::string_view edge_name(LayoutEdge edge) {
  switch (edge) {
    case LayoutEdge::Left: return "Left";
    case LayoutEdge::Right: return "Right";
    case LayoutEdge::Top: return "Top";
    case LayoutEdge::Bottom: return "Bottom";
  }
  return "Right";
}

LayoutEdge opposite(LayoutEdge edge) {
  switch (edge) {
    case LayoutEdge::Left: return LayoutEdge::Right;
    case LayoutEdge::Right: return LayoutEdge::Left;
    case LayoutEdge::Top: return LayoutEdge::Bottom;
    case LayoutEdge::Bottom: return LayoutEdge::Top;
  }
  return LayoutEdge::Left;
}

namespace {

struct Box {
  double x, y, w, h;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

bool horizontal(LayoutEdge e) { return e == LayoutEdge::Left || e == LayoutEdge::Right; }

bool finite(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Half-open: n.x <= x < n.right and n.y <= y < n.bottom for some monitor other than `skip`.
bool inside_other(const std::vector<DisplayMonitor>& monitors, std::size_t skip, double x, double y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (i == skip) continue;
    const auto& n = monitors[i];
    if (n.x <= x && x < n.x + n.width && n.y <= y && y < n.y + n.height) return true;
  }
  return false;
}

}  // namespace

std::optional<LayoutHandoff> ComputerLayout::handoff(std::optional<std::string_view> current, double x, double y,
                                                     double dx, double dy) const {
  if (!finite(x, y, dx, dy)) return std::nullopt;

  Box s{0, 0, 1, 1};
  if (current) {
    const ComputerPlacement* p = find(*current);
    if (!p || !p->enabled) return std::nullopt;
    s = Box{p->x, p->y, p->width, p->height};
  }

  // At most one horizontal and one vertical exit; the earlier wins, the horizontal on a tie.
  std::optional<std::pair<LayoutEdge, double>> exit;
  auto consider = [&](LayoutEdge edge, double t) {
    if (!(t >= 0 && t <= 1)) return;
    if (!exit || t < exit->second) exit = std::pair{edge, t};
  };
  if (dx > 0 && x + dx >= 1)
    consider(LayoutEdge::Right, (1 - x) / dx);
  else if (dx < 0 && x + dx <= 0)
    consider(LayoutEdge::Left, -x / dx);
  if (dy > 0 && y + dy >= 1)
    consider(LayoutEdge::Bottom, (1 - y) / dy);
  else if (dy < 0 && y + dy <= 0)
    consider(LayoutEdge::Top, -y / dy);
  if (!exit) return std::nullopt;
  const auto [edge, t] = *exit;

  const double along = std::clamp(horizontal(edge) ? y + t * dy : x + t * dx, 0.0, 1.0);
  double cx = 0, cy = 0;  // the crossing point in layout units
  switch (edge) {
    case LayoutEdge::Left: cx = s.x, cy = s.y + along * s.h; break;
    case LayoutEdge::Right: cx = s.right(), cy = s.y + along * s.h; break;
    case LayoutEdge::Top: cx = s.x + along * s.w, cy = s.y; break;
    case LayoutEdge::Bottom: cx = s.x + along * s.w, cy = s.bottom(); break;
  }

  auto match = [&](const Box& target) -> std::optional<double> {
    double facing = 0, across = 0, start = 0, length = 0;
    switch (edge) {
      case LayoutEdge::Left: facing = target.right(), across = cx; break;
      case LayoutEdge::Right: facing = target.x, across = cx; break;
      case LayoutEdge::Top: facing = target.bottom(), across = cy; break;
      case LayoutEdge::Bottom: facing = target.y, across = cy; break;
    }
    if (!(std::abs(facing - across) <= kEdgeTolerance)) return std::nullopt;
    const double coordinate = horizontal(edge) ? cy : cx;
    start = horizontal(edge) ? target.y : target.x;
    length = horizontal(edge) ? target.h : target.w;
    if (!(coordinate >= start && coordinate <= start + length)) return std::nullopt;
    return std::clamp((coordinate - start) / length, 0.0, 1.0);
  };

  const double remaining = (horizontal(edge) ? std::abs(dx) : std::abs(dy)) * (1 - t);
  for (const auto& p : computers) {
    if (!p.enabled || (current && p.id == *current)) continue;
    if (auto position = match(Box{p.x, p.y, p.width, p.height}))
      return LayoutHandoff{p.id, *position, remaining, edge};
  }
  if (current) {
    if (auto position = match(Box{0, 0, 1, 1}))
      return LayoutHandoff{std::string(kLocalComputerId), *position, remaining, edge};
  }
  return std::nullopt;
}

std::optional<LayoutHandoff> ComputerLayout::handoff_on_monitors(std::optional<std::string_view> current,
                                                                 const DisplayTopology* topology, double x, double y,
                                                                 double dx, double dy) const {
  if (!topology || !topology->valid()) return handoff(current, x, y, dx, dy);
  if (!finite(x, y, dx, dy)) return std::nullopt;

  const double W = topology->width, H = topology->height;
  const double px = x * W, py = y * H;
  const double ddx = dx * W, ddy = dy * H;
  const double qx = px + ddx, qy = py + ddy;
  const auto& monitors = topology->monitors;

  struct Hit {
    LayoutEdge edge;
    double t, hx, hy;
  };
  std::optional<Hit> best;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const double right = m.x + m.width, bottom = m.y + m.height;
    if (!(px >= m.x - 1 && px <= right && py >= m.y - 1 && py <= bottom)) continue;
    // Which edges the motion reaches within this step (t <= 1), told apart by comparisons
    // before anything is divided: most events reach none.
    const bool left = ddx < 0 && m.x - px >= ddx;
    const bool right_edge = ddx > 0 && right - 1 - px <= ddx;
    const bool top = ddy < 0 && m.y - py >= ddy;
    const bool bottom_edge = ddy > 0 && bottom - 1 - py <= ddy;
    if (!(left || right_edge || top || bottom_edge)) continue;
    if (inside_other(monitors, i, qx, qy)) continue;
    // An edge counts unless the point just beyond it belongs to another monitor (an inner edge
    // between two monitors).
    auto collect = [&](LayoutEdge edge, double t) {
      if (!(t <= 1)) return;
      const double hx = px + t * ddx, hy = py + t * ddy;
      double bx = hx, by = hy;
      switch (edge) {
        case LayoutEdge::Left: bx = m.x - 0.5; break;
        case LayoutEdge::Right: bx = right; break;
        case LayoutEdge::Top: by = m.y - 0.5; break;
        case LayoutEdge::Bottom: by = bottom; break;
      }
      if (inside_other(monitors, i, bx, by)) return;
      if (!best || t < best->t) best = Hit{edge, t, hx, hy};
    };
    if (left) collect(LayoutEdge::Left, std::max((m.x - px) / ddx, 0.0));
    if (right_edge) collect(LayoutEdge::Right, std::max((right - 1 - px) / ddx, 0.0));
    if (top) collect(LayoutEdge::Top, std::max((m.y - py) / ddy, 0.0));
    if (bottom_edge) collect(LayoutEdge::Bottom, std::max((bottom - 1 - py) / ddy, 0.0));
  }
  if (!best) return std::nullopt;

  const double r = std::max(1 - best->t, 0.0);
  constexpr double eps = std::numeric_limits<double>::epsilon();
  switch (best->edge) {
    case LayoutEdge::Left:
      return handoff(current, 0, std::clamp(best->hy / H, 0.0, 1.0), std::min(dx * r, -eps), 0);
    case LayoutEdge::Right:
      return handoff(current, 1, std::clamp(best->hy / H, 0.0, 1.0), std::max(dx * r, eps), 0);
    case LayoutEdge::Top:
      return handoff(current, std::clamp(best->hx / W, 0.0, 1.0), 0, 0, std::min(dy * r, -eps));
    case LayoutEdge::Bottom:
      return handoff(current, std::clamp(best->hx / W, 0.0, 1.0), 1, 0, std::max(dy * r, eps));
  }
  return std::nullopt;
}

}  // namespace computer_control
