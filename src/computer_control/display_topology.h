// A computer's desktop: the rectangle around all its active displays and the monitors inside it,
// in points from the desktop's top-left corner (y downward). Linked computers send theirs to each
// other; pointer positions between computers are fractions of a desktop's width and height.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace computer_control {

inline constexpr std::size_t kMaxMonitors = 16;
inline constexpr double kMaxDesktopSide = 32768;
inline constexpr std::size_t kMaxKindBytes = 32;

// One active display. A monitor of width w covers the points x .. x + w - 1; likewise vertically.
struct DisplayMonitor {
  std::uint32_t id = 0;
  std::string kind;  // "built-in" or "external"
  bool primary = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::uint64_t pixel_width = 0;
  std::uint64_t pixel_height = 0;

  // Field by field; floats numerically (a NaN equals nothing).
  friend bool operator==(const DisplayMonitor&, const DisplayMonitor&) = default;
};

// A pointer position as fractions of a desktop's width and height.
struct PointerFraction {
  double x = 0;
  double y = 0;
  friend bool operator==(const PointerFraction&, const PointerFraction&) = default;
};

struct DisplayTopology {
  double width = 1;
  double height = 1;
  std::vector<DisplayMonitor> monitors;  // in the order the system lists its displays
  bool supports_macos_gestures = false;

  // 1 to 16 monitors; a finite desktop 1 ..= 32768 points each way; every monitor finite, at
  // x, y >= 0, of positive size, reaching at most one point beyond the desktop, with a kind of
  // at most 32 bytes. Every topology received from another computer must pass it.
  bool valid() const;

  // The pointer (fractions) moved into the nearest monitor shrunk by `inset` points (cut to
  // (min side - 1) / 2 per monitor; a negative inset counts as 0); equal distances go to the
  // earlier monitor. The input itself when it is not finite or the topology is not valid.
  PointerFraction clamp_pointer(double x, double y, double inset) const;

  // Whether the pointer (fractions) lies inside some monitor shrunk by `inset` points, bounds
  // included. No validity check; no monitors gives false.
  bool pointer_is_inside(double x, double y, double inset) const;

  friend bool operator==(const DisplayTopology&, const DisplayTopology&) = default;
};

// {"id","kind","primary","x","y","width","height","pixelWidth","pixelHeight"} and
// {"width","height","monitors","supportsMacosGestures"} in this order, every key written.
nlohmann::ordered_json to_json(const DisplayMonitor& monitor);
nlohmann::ordered_json to_json(const DisplayTopology& topology);

// Reads a topology from a parsed value: unknown keys ignored, every key but
// "supportsMacosGestures" (false when missing) required, any JSON number for the floats, an id
// that fits 32 bits, non-negative integer pixel sizes. The error is the reader's text naming the
// key or the expected record ("struct DisplayTopology", "struct DisplayMonitor"). A parsed value
// no longer shows repeated keys; read raw text with parse_display_topology to refuse them.
support::Result<DisplayTopology> topology_from_json(const nlohmann::json& value);
support::Result<DisplayTopology> topology_from_json(const nlohmann::ordered_json& value);
// The same from JSON text, refusing a key given twice anywhere in it.
support::Result<DisplayTopology> parse_display_topology(std::string_view text);

// ---- This Mac's displays ----------------------------------------------------------------------

struct DesktopBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const DesktopBounds&, const DesktopBounds&) = default;
};

// The union of the active displays of positive size in global points; the main display's bounds
// when the list cannot be read, is empty or holds no display of positive size.
DesktopBounds desktop_bounds();

// This Mac's topology, built fresh from the active displays (a fallback monitor the size of the
// desktop when none can be read); supportsMacosGestures is true. Also declared in
// computer_connections.h.
DisplayTopology local_display_topology();

// The input topology: this Mac's topology as the pointer paths read it per event, rebuilt when
// the kept one is 500 ms old or older (support::steady_now, so tests step time). One object is
// shared by everything that reads it (capture and the receiving side); the composition hands it
// out. Thread-safe; the rebuild happens under the lock.
class InputTopologyCache {
 public:
  static constexpr std::chrono::milliseconds kMaxAge{500};

  // A copy of the kept topology, rebuilt first when needed.
  DisplayTopology local_input_topology();
  // The same without a copy: the kept topology is never changed, a rebuild replaces it.
  std::shared_ptr<const DisplayTopology> shared_input_topology();

 private:
  std::mutex mutex_;
  std::shared_ptr<const DisplayTopology> topology_;
  std::chrono::steady_clock::time_point built_{};
};

}  // namespace computer_control
