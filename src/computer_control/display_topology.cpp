// Display topologies: their JSON form, the validity rule, the pointer geometry, and this Mac's
// own topology read from the active displays.
#include "computer_control/display_topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "computer_control/record_fields.h"
#include "platform/cg.h"
#include "support/clock.h"
#include "support/json.h"

namespace computer_control {
namespace {

constexpr std::string_view kMonitorRecord = "struct DisplayMonitor";
constexpr std::string_view kTopologyRecord = "struct DisplayTopology";

template <class J>
support::Result<DisplayMonitor> monitor_from(const J& value) {
  if (auto ok = fields::expect_object(value, kMonitorRecord); !ok) return support::fail(ok.error());
  DisplayMonitor m;
  // Each key in order: missing, then of the wrong type, fails the record.
  std::string error;
  auto field = [&](std::string_view key, auto read) {
    if (!error.empty()) return;
    const J* v = fields::member(value, key);
    if (!v) {
      error = fields::missing(key, kMonitorRecord);
      return;
    }
    if (auto ok = read(*v); !ok) error = ok.error();
  };
  auto unsigned_into = [&](auto& out, std::uint64_t max, std::string_view type, std::string_view key) {
    return [&out, max, type, key](const J& v) -> support::Status {
      auto n = fields::unsigned_integer(v, max, type, key, kMonitorRecord);
      if (!n) return support::fail(n.error());
      out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
      return {};
    };
  };
  auto number_into = [&](double& out, std::string_view key) {
    return [&out, key](const J& v) -> support::Status {
      auto n = fields::number(v, key, kMonitorRecord);
      if (!n) return support::fail(n.error());
      out = *n;
      return {};
    };
  };
  field("id", unsigned_into(m.id, std::numeric_limits<std::uint32_t>::max(), "u32", "id"));
  field("kind", [&](const J& v) -> support::Status {
    auto t = fields::text(v, "kind", kMonitorRecord);
    if (!t) return support::fail(t.error());
    m.kind = std::move(*t);
    return {};
  });
  field("primary", [&](const J& v) -> support::Status {
    auto b = fields::boolean(v, "primary", kMonitorRecord);
    if (!b) return support::fail(b.error());
    m.primary = *b;
    return {};
  });
  field("x", number_into(m.x, "x"));
  field("y", number_into(m.y, "y"));
  field("width", number_into(m.width, "width"));
  field("height", number_into(m.height, "height"));
  constexpr auto kAny = std::numeric_limits<std::uint64_t>::max();
  field("pixelWidth", unsigned_into(m.pixel_width, kAny, "u64", "pixelWidth"));
  field("pixelHeight", unsigned_into(m.pixel_height, kAny, "u64", "pixelHeight"));
  if (!error.empty()) return support::fail(std::move(error));
  return m;
}

template <class J>
support::Result<DisplayTopology> topology_from(const J& value) {
  if (auto ok = fields::expect_object(value, kTopologyRecord); !ok) return support::fail(ok.error());
  DisplayTopology t;
  for (auto [key, out] : {std::pair<std::string_view, double*>{"width", &t.width}, {"height", &t.height}}) {
    const J* v = fields::member(value, key);
    if (!v) return support::fail(fields::missing(key, kTopologyRecord));
    auto n = fields::number(*v, key, kTopologyRecord);
    if (!n) return support::fail(n.error());
    *out = *n;
  }
  const J* list = fields::member(value, "monitors");
  if (!list) return support::fail(fields::missing("monitors", kTopologyRecord));
  if (!list->is_array()) return support::fail(fields::wrong_type(*list, "a sequence", "monitors", kTopologyRecord));
  t.monitors.reserve(std::min<std::size_t>(list->size(), kMaxMonitors + 1));
  for (const J& item : *list) {
    auto m = monitor_from(item);
    if (!m) return support::fail(m.error());
    t.monitors.push_back(std::move(*m));
  }
  if (const J* v = fields::member(value, "supportsMacosGestures")) {
    auto b = fields::boolean(*v, "supportsMacosGestures", kTopologyRecord);
    if (!b) return support::fail(b.error());
    t.supports_macos_gestures = *b;
  }
  return t;
}

}  // namespace

// ---- JSON ----------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const DisplayMonitor& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["kind"] = m.kind;
  j["primary"] = m.primary;
  j["x"] = m.x;
  j["y"] = m.y;
  j["width"] = m.width;
  j["height"] = m.height;
  j["pixelWidth"] = m.pixel_width;
  j["pixelHeight"] = m.pixel_height;
  return j;
}

nlohmann::ordered_json to_json(const DisplayTopology& t) {
  nlohmann::ordered_json monitors = nlohmann::ordered_json::array();
  for (const auto& m : t.monitors) monitors.push_back(to_json(m));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["width"] = t.width;
  j["height"] = t.height;
  j["monitors"] = std::move(monitors);
  j["supportsMacosGestures"] = t.supports_macos_gestures;
  return j;
}

support::Result<DisplayTopology> topology_from_json(const nlohmann::json& value) { return topology_from(value); }
support::Result<DisplayTopology> topology_from_json(const nlohmann::ordered_json& value) {
  return topology_from(value);
}

support::Result<DisplayTopology> parse_display_topology(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return support::fail(parsed.error());
  return topology_from(*parsed);
}

// ---- Geometry ------------------------------------------------------------------------------------

// Runs for every pointer event that reaches handoff_on_monitors, so it is one pass without
// early exits. The comparisons also refuse what is not finite: a NaN fails each of them, and an
// infinite position or size fails the bound against the desktop's finite size.
bool DisplayTopology::valid() const {
  if (monitors.empty() || monitors.size() > kMaxMonitors) return false;
  if (!(width >= 1 && width <= kMaxDesktopSide && height >= 1 && height <= kMaxDesktopSide)) return false;
  bool ok = true;
  for (const DisplayMonitor& m : monitors)
    ok &= (m.x >= 0) & (m.y >= 0) & (m.width > 0) & (m.height > 0) & (m.x + m.width <= width + 1) &
          (m.y + m.height <= height + 1) & (m.kind.size() <= kMaxKindBytes);
  return ok;
}

PointerFraction DisplayTopology::clamp_pointer(double x, double y, double inset) const {
  if (!std::isfinite(x) || !std::isfinite(y) || !valid()) return {x, y};
  const double px = x * width, py = y * height;
  // A NaN inset counts as none.
  const double wanted = inset > 0 ? inset : 0;
  double best_x = px, best_y = py, best_d = std::numeric_limits<double>::infinity();
  for (const auto& m : monitors) {
    const double e = std::min({wanted, (m.width - 1) / 2, (m.height - 1) / 2});
    const double cx = std::min(std::max(px, m.x + e), m.x + m.width - 1 - e);
    const double cy = std::min(std::max(py, m.y + e), m.y + m.height - 1 - e);
    const double d = (px - cx) * (px - cx) + (py - cy) * (py - cy);
    if (d < best_d) best_x = cx, best_y = cy, best_d = d;
  }
  return {best_x / width, best_y / height};
}

bool DisplayTopology::pointer_is_inside(double x, double y, double inset) const {
  const double px = x * width, py = y * height;
  return std::any_of(monitors.begin(), monitors.end(), [&](const DisplayMonitor& m) {
    return m.x + inset <= px && px <= m.x + m.width - 1 - inset && m.y + inset <= py &&
           py <= m.y + m.height - 1 - inset;
  });
}

// ---- This Mac ------------------------------------------------------------------------------------

namespace {

std::vector<platform::cg::DisplayId> active_displays() {
  auto count = platform::cg::active_display_count();
  if (!count || *count == 0) return {};
  auto ids = platform::cg::active_display_list(*count);
  if (!ids) return {};
  return std::move(*ids);
}

DesktopBounds main_display_bounds() {
  auto b = platform::cg::display_bounds(platform::cg::main_display_id());
  if (!b) return {};
  return DesktopBounds{b->x, b->y, b->width, b->height};
}

double at_least_one(double v) { return v > 1 ? v : 1; }

}  // namespace

DesktopBounds desktop_bounds() {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool any = false;
  for (auto id : active_displays()) {
    auto b = platform::cg::display_bounds(id);
    if (!b || !(b->width > 0) || !(b->height > 0)) continue;
    if (!any) {
      min_x = b->x, min_y = b->y, max_x = b->x + b->width, max_y = b->y + b->height;
      any = true;
      continue;
    }
    min_x = std::min(min_x, b->x);
    min_y = std::min(min_y, b->y);
    max_x = std::max(max_x, b->x + b->width);
    max_y = std::max(max_y, b->y + b->height);
  }
  if (!any) return main_display_bounds();
  return DesktopBounds{min_x, min_y, max_x - min_x, max_y - min_y};
}

DisplayTopology local_display_topology() {
  const DesktopBounds bounds = desktop_bounds();
  DisplayTopology t;
  for (auto id : active_displays()) {
    auto b = platform::cg::display_bounds(id);
    if (!b || !(b->width > 0) || !(b->height > 0)) continue;
    DisplayMonitor m;
    m.id = id;
    m.kind = platform::cg::display_is_builtin(id) ? "built-in" : "external";
    m.primary = platform::cg::display_is_main(id);
    m.x = b->x - bounds.x;
    m.y = b->y - bounds.y;
    m.width = b->width;
    m.height = b->height;
    m.pixel_width = platform::cg::display_pixels_wide(id);
    m.pixel_height = platform::cg::display_pixels_high(id);
    t.monitors.push_back(std::move(m));
  }
  if (t.monitors.empty()) {
    const auto main = platform::cg::main_display_id();
    DisplayMonitor m;
    m.id = main;
    m.kind = "external";
    m.primary = true;
    m.width = at_least_one(bounds.width);
    m.height = at_least_one(bounds.height);
    m.pixel_width = std::max<std::uint64_t>(platform::cg::display_pixels_wide(main), 1);
    m.pixel_height = std::max<std::uint64_t>(platform::cg::display_pixels_high(main), 1);
    t.monitors.push_back(std::move(m));
  }
  t.width = at_least_one(bounds.width);
  t.height = at_least_one(bounds.height);
  t.supports_macos_gestures = true;
  return t;
}

std::shared_ptr<const DisplayTopology> InputTopologyCache::shared_input_topology() {
  std::lock_guard lock(mutex_);
  const auto now = support::steady_now();
  if (!topology_ || now - built_ >= kMaxAge) {
    topology_ = std::make_shared<const DisplayTopology>(local_display_topology());
    built_ = now;
  }
  return topology_;
}

DisplayTopology InputTopologyCache::local_input_topology() { return *shared_input_topology(); }

}  // namespace computer_control
