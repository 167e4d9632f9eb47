// The arrangement of the linked computers around this one, and the rules that check and edit
// it. Each computer keeps the layout in its own frame: it is the implicit unit square
// (0, 0, 1, 1) under the reserved id "local", never listed; x and width are multiples of its
// desktop width, y and height of its height, y downward. Rectangles are (x, y, w, h) with
// right = x + w and bottom = y + h. Plain values; no operation here touches a file or the network.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_control/handoff.h"
#include "support/result.h"

namespace computer_control {

struct DisplayTopology;  // display_topology.h

inline constexpr std::string_view kLocalComputerId = "local";
inline constexpr std::size_t kMaxPlacements = 5;
// How deep two rectangles may overlap, and how far apart edges may be and still touch.
inline constexpr double kEdgeTolerance = 0.035;
// The shortest shared edge that makes two rectangles touch.
inline constexpr double kMinSharedEdge = 0.12;

// One linked computer in the layout.
struct ComputerPlacement {
  std::string id;    // 1 to 128 bytes
  std::string name;  // 1 to 120 bytes, not blank
  double x = 0;
  double y = 0;
  double width = 1;   // 0.05 to 16
  double height = 1;  // 0.05 to 16
  bool enabled = false;

  double right() const { return x + width; }
  double bottom() const { return y + height; }
  friend bool operator==(const ComputerPlacement&, const ComputerPlacement&) = default;
};

struct ComputerLayout {
  // In order: the order decides overlap messages, the anchors of a new computer and which
  // computer the pointer enters when several would fit. At most 5.
  std::vector<ComputerPlacement> computers;

  // Success or the first failure's message: the count, ids, names, bounds, overlaps, then
  // whether every placement touches this computer or another connected placement.
  support::Status validate() const;

  // Places `placement` (x and y replaced) next to the first anchor that has room: this computer,
  // then every placement in order, each tried right, left, above, below. On failure ("You can
  // link up to 5 computers", "No adjacent space is available for this computer") the layout is
  // unchanged.
  support::Status add_nearby(ComputerPlacement placement);

  // Removes every placement with `id`; when the rest no longer validates, re-adds them in order,
  // each where it stands if it fits there, else with add_nearby. On failure the layout may hold
  // only part of the placements: apply it to a copy.
  support::Status remove_and_reflow(std::string_view id);

  // A layout received from the computer `sender_id` (in its frame) in this computer's frame: the
  // sender first, enabled, then the others; this computer's own placements (`own_id`) dropped.
  // Fails with the received layout's validation message, "The shared arrangement does not
  // include this computer", or the new layout's validation message.
  support::Result<ComputerLayout> rebased_for(std::string_view sender_id, std::string_view sender_name,
                                              std::string_view own_id) const;

  // The computer the pointer enters when it leaves the current computer's rectangle (none: this
  // computer; else an enabled placement's id) from (x, y) moving (dx, dy), both in fractions of
  // that rectangle. None when nothing is crossed or nobody is there.
  std::optional<LayoutHandoff> handoff(std::optional<std::string_view> current, double x, double y, double dx,
                                       double dy) const;

  // The same where the pointer leaves the current computer's real monitors: x, y, dx, dy are
  // fractions of `topology` (that computer's desktop). Inner edges between two monitors are not
  // crossings. Without a valid topology this is handoff.
  std::optional<LayoutHandoff> handoff_on_monitors(std::optional<std::string_view> current,
                                                   const DisplayTopology* topology, double x, double y, double dx,
                                                   double dy) const;

  // The placement ids in order.
  std::vector<std::string> ids() const;
  // The placement with `id`, or null.
  const ComputerPlacement* find(std::string_view id) const;

  friend bool operator==(const ComputerLayout&, const ComputerLayout&) = default;
};

// {"id","name","x","y","width","height","enabled"} and {"computers":[...]}, in this order.
nlohmann::ordered_json to_json(const ComputerPlacement& placement);
nlohmann::ordered_json to_json(const ComputerLayout& layout);

// Reads a layout from a parsed value: unknown keys ignored, a missing "computers" is an empty
// list, width and height 1 and enabled false when missing, id, name, x and y required. The
// error is the reader's text naming the key or the record ("struct ComputerLayout",
// "struct ComputerPlacement"). Repeated keys are gone once a value is parsed: read raw text
// with parse_computer_layout to refuse them. No validation.
support::Result<ComputerLayout> layout_from_json(const nlohmann::json& value);
support::Result<ComputerLayout> layout_from_json(const nlohmann::ordered_json& value);
support::Result<ComputerLayout> parse_computer_layout(std::string_view text);

// The layout as computer-layout.json holds it: pretty-printed with two spaces, keys in order.
std::string layout_file_text(const ComputerLayout& layout);

}  // namespace computer_control
