// The layout records, their JSON form and the four operations that check and edit a layout.
#include "computer_control/layout.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "computer_control/record_fields.h"
#include "support/json.h"
#include "support/utf8.h"

namespace computer_control {
namespace {

constexpr std::string_view kPlacementRecord = "struct ComputerPlacement";
constexpr std::string_view kLayoutRecord = "struct ComputerLayout";

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxNameBytes = 120;
constexpr double kMaxOffset = 32;
constexpr double kMinSide = 0.05;
constexpr double kMaxSide = 16;

struct Rect {
  std::string_view id;
  double x, y, w, h;
  double right() const { return x + w; }
  double bottom() const { return y + h; }
};

constexpr Rect kLocalRect{kLocalComputerId, 0, 0, 1, 1};

Rect rect_of(const ComputerPlacement& p) { return Rect{p.id, p.x, p.y, p.width, p.height}; }

bool overlaps(const Rect& c, const Rect& r) {
  return c.right() > r.x + kEdgeTolerance && r.right() - kEdgeTolerance > c.x &&
         c.bottom() > r.y + kEdgeTolerance && r.bottom() - kEdgeTolerance > c.y;
}

bool touches(const Rect& a, const Rect& b) {
  const bool vertical_edges =
      std::abs(a.right() - b.x) <= kEdgeTolerance || std::abs(b.right() - a.x) <= kEdgeTolerance;
  if (vertical_edges && std::min(a.bottom(), b.bottom()) - std::max(a.y, b.y) >= kMinSharedEdge) return true;
  const bool horizontal_edges =
      std::abs(a.bottom() - b.y) <= kEdgeTolerance || std::abs(b.bottom() - a.y) <= kEdgeTolerance;
  return horizontal_edges && std::min(a.right(), b.right()) - std::max(a.x, b.x) >= kMinSharedEdge;
}

bool placement_in_bounds(const ComputerPlacement& p) {
  const bool finite = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.width) && std::isfinite(p.height);
  return finite && std::abs(p.x) <= kMaxOffset && std::abs(p.y) <= kMaxOffset && p.width >= kMinSide &&
         p.width <= kMaxSide && p.height >= kMinSide && p.height <= kMaxSide;
}

template <class J>
support::Result<ComputerPlacement> placement_from(const J& value) {
  if (auto ok = fields::expect_object(value, kPlacementRecord); !ok) return support::fail(ok.error());
  ComputerPlacement p;
  for (std::string_view key : {"id", "name"}) {
    const J* v = fields::member(value, key);
    if (!v) return support::fail(fields::missing(key, kPlacementRecord));
    auto t = fields::text(*v, key, kPlacementRecord);
    if (!t) return support::fail(t.error());
    (key == "id" ? p.id : p.name) = std::move(*t);
  }
  struct NumberField {
    std::string_view key;
    double* out;
    bool required;
  };
  for (const NumberField& f : {NumberField{"x", &p.x, true}, NumberField{"y", &p.y, true},
                               NumberField{"width", &p.width, false}, NumberField{"height", &p.height, false}}) {
    const J* v = fields::member(value, f.key);
    if (!v) {
      if (f.required) return support::fail(fields::missing(f.key, kPlacementRecord));
      continue;
    }
    auto n = fields::number(*v, f.key, kPlacementRecord);
    if (!n) return support::fail(n.error());
    *f.out = *n;
  }
  if (const J* v = fields::member(value, "enabled")) {
    auto b = fields::boolean(*v, "enabled", kPlacementRecord);
    if (!b) return support::fail(b.error());
    p.enabled = *b;
  }
  return p;
}

template <class J>
support::Result<ComputerLayout> layout_from(const J& value) {
  if (auto ok = fields::expect_object(value, kLayoutRecord); !ok) return support::fail(ok.error());
  ComputerLayout layout;
  const J* list = fields::member(value, "computers");
  if (!list) return layout;
  if (!list->is_array()) return support::fail(fields::wrong_type(*list, "a sequence", "computers", kLayoutRecord));
  layout.computers.reserve(list->size());
  for (const J& item : *list) {
    auto p = placement_from(item);
    if (!p) return support::fail(p.error());
    layout.computers.push_back(std::move(*p));
  }
  return layout;
}

}  // namespace

// ---- JSON ----------------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const ComputerPlacement& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["x"] = p.x;
  j["y"] = p.y;
  j["width"] = p.width;
  j["height"] = p.height;
  j["enabled"] = p.enabled;
  return j;
}

nlohmann::ordered_json to_json(const ComputerLayout& layout) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : layout.computers) list.push_back(to_json(p));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["computers"] = std::move(list);
  return j;
}

support::Result<ComputerLayout> layout_from_json(const nlohmann::json& value) { return layout_from(value); }
support::Result<ComputerLayout> layout_from_json(const nlohmann::ordered_json& value) { return layout_from(value); }

support::Result<ComputerLayout> parse_computer_layout(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return support::fail(parsed.error());
  return layout_from(*parsed);
}

std::string layout_file_text(const ComputerLayout& layout) {
  // Names and ids are kept as given: bytes that are not UTF-8 are replaced rather than refused.
  return to_json(layout).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- Checks and edits ----------------------------------------------------------------------------

support::Status ComputerLayout::validate() const {
  if (computers.size() > kMaxPlacements)
    return support::fail("A layout supports up to " + std::to_string(kMaxPlacements) + " linked computers");

  for (std::size_t i = 0; i < computers.size(); ++i) {
    const ComputerPlacement& p = computers[i];
    const bool repeated = std::any_of(computers.begin(), computers.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const ComputerPlacement& e) { return e.id == p.id; });
    if (p.id.empty() || p.id.size() > kMaxIdBytes || repeated)
      return support::fail("Linked computer IDs must be unique and nonempty");
    if (support::is_blank(p.name) || p.name.size() > kMaxNameBytes)
      return support::fail("Linked computer names must be between 1 and 120 characters");
    if (!placement_in_bounds(p)) return support::fail("Computer positions or sizes are outside the layout bounds");
  }

  // Each placement against this computer and every placement before it.
  for (std::size_t i = 0; i < computers.size(); ++i) {
    const Rect c = rect_of(computers[i]);
    bool hit = overlaps(c, kLocalRect);
    for (std::size_t j = 0; j < i && !hit; ++j) hit = overlaps(c, rect_of(computers[j]));
    if (hit) return support::fail(computers[i].name + " overlaps another computer");
  }

  // Grow the connected set from this computer until a pass adds nothing. The set holds ids, so
  // a placement that calls itself "local" counts as connected already and is never added.
  std::array<Rect, kMaxPlacements + 1> rects{};
  const std::size_t n = computers.size() + 1;
  rects[0] = kLocalRect;
  for (std::size_t i = 0; i < computers.size(); ++i) rects[i + 1] = rect_of(computers[i]);
  std::array<std::string_view, kMaxPlacements + 1> connected{};
  std::size_t connected_count = 0;
  connected[connected_count++] = kLocalComputerId;
  auto is_connected = [&](std::string_view id) {
    return std::find(connected.begin(), connected.begin() + static_cast<std::ptrdiff_t>(connected_count), id) !=
           connected.begin() + static_cast<std::ptrdiff_t>(connected_count);
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_connected(rects[i].id)) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i || !is_connected(rects[j].id) || !touches(rects[i], rects[j])) continue;
        connected[connected_count++] = rects[i].id;
        grew = true;
        break;
      }
    }
  }
  if (connected_count < n)
    return support::fail("Every linked computer must touch this computer or another linked computer");
  return {};
}

support::Status ComputerLayout::add_nearby(ComputerPlacement placement) {
  if (computers.size() >= kMaxPlacements)
    return support::fail("You can link up to " + std::to_string(kMaxPlacements) + " computers");
  std::vector<Rect> anchors;
  anchors.reserve(computers.size() + 1);
  anchors.push_back(kLocalRect);
  for (const auto& p : computers) anchors.push_back(rect_of(p));
  for (const Rect& a : anchors) {
    const std::pair<double, double> spots[] = {
        {a.right(), a.y}, {a.x - placement.width, a.y}, {a.x, a.y - placement.height}, {a.x, a.bottom()}};
    for (const auto& [x, y] : spots) {
      ComputerPlacement candidate = placement;
      candidate.x = x;
      candidate.y = y;
      computers.push_back(std::move(candidate));
      if (validate()) return {};
      computers.pop_back();
    }
  }
  return support::fail("No adjacent space is available for this computer");
}

support::Status ComputerLayout::remove_and_reflow(std::string_view id) {
  std::erase_if(computers, [&](const ComputerPlacement& p) { return p.id == id; });
  if (validate()) return {};
  std::vector<ComputerPlacement> rest = std::move(computers);
  computers.clear();
  for (auto& p : rest) {
    computers.push_back(p);
    if (validate()) continue;
    computers.pop_back();
    if (auto placed = add_nearby(std::move(p)); !placed) return placed;
  }
  return validate();
}

support::Result<ComputerLayout> ComputerLayout::rebased_for(std::string_view sender_id, std::string_view sender_name,
                                                            std::string_view own_id) const {
  if (auto valid = validate(); !valid) return support::fail(valid.error());
  const ComputerPlacement* own = find(own_id);
  if (!own) return support::fail("The shared arrangement does not include this computer");
  ComputerLayout out;
  out.computers.reserve(computers.size());
  out.computers.push_back(ComputerPlacement{std::string(sender_id), std::string(sender_name), -own->x / own->width,
                                            -own->y / own->height, 1 / own->width, 1 / own->height, true});
  for (const auto& c : computers) {
    if (c.id == own_id) continue;
    out.computers.push_back(ComputerPlacement{c.id, c.name, (c.x - own->x) / own->width, (c.y - own->y) / own->height,
                                              c.width / own->width, c.height / own->height, c.enabled});
  }
  if (auto valid = out.validate(); !valid) return support::fail(valid.error());
  return out;
}

std::vector<std::string> ComputerLayout::ids() const {
  std::vector<std::string> out;
  out.reserve(computers.size());
  for (const auto& p : computers) out.push_back(p.id);
  return out;
}

const ComputerPlacement* ComputerLayout::find(std::string_view id) const {
  for (const auto& p : computers)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace computer_control
