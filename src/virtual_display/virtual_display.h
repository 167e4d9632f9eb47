// Second-screen sessions as the server sees them: the program's manager of virtual displays
// (at most 5, one per device token) that streams each display's picture to its device. The
// second-screen feature owns it and offers it to others in the service registry under
// VirtualDisplaySessionManager.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace virtual_display {

inline constexpr std::size_t kMaxDisplays = 5;

// The start parameters of one virtual display.
struct VirtualDisplayConfig {
  std::optional<std::string> orientation;
  std::optional<std::string> device_model;
  std::optional<std::uint32_t> logical_width;   // points
  std::optional<std::uint32_t> logical_height;  // points
  std::optional<std::int32_t> origin_x;         // global display coordinates (points)
  std::optional<std::int32_t> origin_y;
  double scale_factor = 2.0;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::uint32_t framerate = 60;
  bool separate_cursor = false;
};

// The state of one display as JSON with its keys in this order (isActive, displayId, originX,
// originY, width, height, logicalWidth, logicalHeight, scaleFactor, framerate, orientation,
// displayMode, canExtend, deviceModel, framesCaptured, touchEventsProcessed,
// scrollEventsProcessed, lastPressure, isMouseDown), as devices and the desktop UI receive it;
// the server reads isActive, logicalWidth and logicalHeight.
using VirtualDisplayStateJson = nlohmann::ordered_json;

// Sends one encoded media packet to the device holding the token.
using FrameBroadcaster = std::function<void(const std::string& token, std::vector<std::uint8_t> packet)>;

class VirtualDisplaySessionManager {
 public:
  virtual ~VirtualDisplaySessionManager() = default;

  // Installs the function through which display sessions send media packets to one device,
  // replacing any earlier one.
  virtual void set_frame_broadcaster(std::shared_ptr<const FrameBroadcaster> broadcaster) = 0;
  // Number of live second-screen sessions.
  virtual std::size_t active_count() const = 0;
  // Starts a display for `token` (its previous one is stopped first). Errors include
  // "Orbalune supports up to {} simultaneous USB displays"; an empty token is refused.
  virtual support::Result<VirtualDisplayStateJson> start_session(std::string_view token, const VirtualDisplayConfig& config) = 0;
  // The stopped display's last state, or none when the token has no display.
  virtual std::optional<VirtualDisplayStateJson> stop_session(std::string_view token) = 0;
  virtual std::optional<VirtualDisplayStateJson> state_for(std::string_view token) const = 0;
  // False when the token has no display.
  virtual bool set_display_origin(std::string_view token, std::int32_t x, std::int32_t y) = 0;
  virtual void handle_scroll(std::string_view token, double dx, double dy) = 0;
  virtual void handle_touch_event_ordered(std::string_view token, std::string_view action, double x, double y,
                                          double pressure, std::optional<std::string> button,
                                          std::optional<std::uint64_t> sequence) = 0;

  // Switches the token's display between "extended" and "mirror"; the new state, or the
  // error text ("Second Screen session is no longer active" without a display).
  virtual support::Result<VirtualDisplayStateJson> set_display_mode(std::string_view token, std::string_view mode) {
    return support::fail("Second Screen session is no longer active");
  }
  // Every session as (token, state), sorted by originX, originY, then the token.
  virtual std::vector<std::pair<std::string, VirtualDisplayStateJson>> states() const { return {}; }
  // Stops every session (when the program ends).
  virtual void stop_all() {}
};

using VirtualDisplaySessionManagerHandle = std::shared_ptr<VirtualDisplaySessionManager>;

// A manager of its own: the second-screen feature builds one per program (and tests theirs).
// Its sessions stop when it goes.
VirtualDisplaySessionManagerHandle make_session_manager();

// Where a display of the given logical size sits "below", "above", "left" or "right" of the
// main display, centred on the other axis (any other side text: below).
std::pair<std::int32_t, std::int32_t> calculate_arrangement_origin(std::string_view side, std::uint32_t logical_width,
                                                                   std::uint32_t logical_height);

}  // namespace virtual_display
