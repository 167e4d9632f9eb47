// One second screen: a virtual display created through the system's private virtual-display
// classes (or a placeholder when they fail), placed in the arrangement, switched between
// extending and mirroring the main display, streamed by its VideoStreamer, and driven by the
// device's touches and scrolls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/cg.h"
#include "support/result.h"
#include "video_streamer/video_streamer.h"
#include "virtual_display/virtual_display.h"

namespace virtual_display {

inline constexpr std::uint32_t kPlaceholderDisplayId = 999;
inline constexpr std::string_view kDisplayName = "Orbalune Second Screen";
inline constexpr std::uint32_t kVendorId = 0x5142;
inline constexpr std::uint32_t kProductId = 0x4F53;
inline constexpr std::uint32_t kSerialHigh = 0x4F4C;

struct DisplayState {
  bool is_active = false;
  std::optional<std::uint32_t> display_id;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  double scale_factor = 0;
  std::uint32_t framerate = 0;
  std::string orientation;
  std::string display_mode;
  bool can_extend = false;
  std::optional<std::string> device_model;
  std::uint64_t frames_captured = 0;
  std::uint64_t touch_events_processed = 0;
  std::uint64_t scroll_events_processed = 0;
  double last_pressure = 0;
  bool is_mouse_down = false;
  std::optional<std::uint64_t> last_touch_sequence;  // not serialised
};

// A coordinate read from the system as an integer: truncated toward zero and clamped; NaN
// gives 0.
std::int32_t truncated_coordinate(double v);
// Text without the ASCII blanks at either end.
std::string_view trim_blanks(std::string_view text);

// The JSON of a state, its keys in declared order (non-finite numbers as null).
nlohmann::ordered_json to_json(const DisplayState& state);

// What a start does with the display, worked out from the start parameters alone.
struct DisplayPlan {
  double effective_scale = 1;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  platform::cg::VirtualDisplayDescriptor descriptor;
  bool hidpi = false;
  std::vector<platform::cg::VirtualModeRequest> modes;
  std::uint32_t target_width = 0;  // points, for choosing the display mode
  std::uint32_t target_height = 0;
};
DisplayPlan plan_display(const VirtualDisplayConfig& config, std::uint32_t serial);

// The mode closest to `pixels` (sum of differences), then to `points`; the earliest on a tie.
std::optional<platform::cg::DisplayMode> choose_mode(const std::vector<platform::cg::DisplayMode>& modes,
                                                     std::pair<std::uint32_t, std::uint32_t> pixels,
                                                     std::pair<std::uint32_t, std::uint32_t> points);

class VirtualDisplayManager {
 public:
  VirtualDisplayManager();
  ~VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  std::uint32_t serial() const { return serial_; }

  // Starts from scratch (stopping first). A display that cannot be created becomes the
  // placeholder 999; the start still succeeds.
  support::Status start(const VirtualDisplayConfig& config);
  // Stops the streamer and removes the display.
  void stop();
  DisplayState state() const;
  support::Result<DisplayState> set_display_mode(std::string_view mode);
  void set_display_origin(std::int32_t x, std::int32_t y);
  std::optional<std::pair<std::int32_t, std::int32_t>> extended_origin() const;
  void set_frame_broadcaster(video_streamer::PacketSink sink);

  // The mapped point, or nothing when the event was dropped as out of order.
  std::optional<std::pair<std::int32_t, std::int32_t>> handle_touch_event_ordered(
      std::string_view action, double x, double y, double pressure, const std::optional<std::string>& button,
      std::optional<std::uint64_t> sequence);
  void handle_scroll(double dx, double dy);

 private:
  video_streamer::PacketSink broadcaster() const;
  void restart_streamer(std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t rate);

  mutable std::mutex state_mutex_;
  DisplayState state_;
  std::mutex handle_mutex_;
  std::unique_ptr<platform::cg::VirtualDisplay> handle_;
  mutable std::mutex broadcaster_mutex_;
  video_streamer::PacketSink broadcaster_;
  mutable std::mutex extended_mutex_;
  std::optional<std::pair<std::int32_t, std::int32_t>> extended_;
  video_streamer::VideoStreamer streamer_;
  std::uint32_t serial_;
};

// Posts the events of one touch action at `point` (the pointer is warped there first);
// `mouse_down` is the held-button flag it updates.
void inject_os_touch_action(std::pair<std::int32_t, std::int32_t> point, std::string_view action,
                            const std::optional<std::string>& button, double pressure, bool& mouse_down);

}  // namespace virtual_display

namespace virtual_display {

// What the automatic placement needs to know of one running session.
struct Placement {
  bool active = false;
  std::string display_mode;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> extended;  // remembered position
};

// Where a new display of width x height points goes: centred below the lowest extended
// display, else centred below the main display.
std::pair<std::int32_t, std::int32_t> next_automatic_origin(const std::vector<Placement>& sessions,
                                                            std::uint32_t width, std::uint32_t height);

}  // namespace virtual_display
