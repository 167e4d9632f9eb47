#include "virtual_display/display_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "support/log.h"

namespace virtual_display {
namespace {

using platform::cg::DisplayId;
using video_streamer::round_clamped;

constexpr std::string_view kCreateTag = "[Orbalune] ";
constexpr auto kClickPause = std::chrono::milliseconds(15);

// Every manager takes the next serial number; the high 16 bits are fixed.
std::atomic<std::uint32_t> g_display_serial_counter{1};

double unit_clamped(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

std::string lowered_trimmed(std::string_view text) {
  std::string out(trim_blanks(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

nlohmann::ordered_json finite_or_null(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::int32_t truncated_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (t >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

nlohmann::ordered_json to_json(const DisplayState& s) {
  using nlohmann::ordered_json;
  return ordered_json{
      {"isActive", s.is_active},
      {"displayId", s.display_id ? ordered_json(*s.display_id) : ordered_json(nullptr)},
      {"originX", s.origin_x},
      {"originY", s.origin_y},
      {"width", s.width},
      {"height", s.height},
      {"logicalWidth", s.logical_width},
      {"logicalHeight", s.logical_height},
      {"scaleFactor", finite_or_null(s.scale_factor)},
      {"framerate", s.framerate},
      {"orientation", s.orientation},
      {"displayMode", s.display_mode},
      {"canExtend", s.can_extend},
      {"deviceModel", s.device_model ? ordered_json(*s.device_model) : ordered_json(nullptr)},
      {"framesCaptured", s.frames_captured},
      {"touchEventsProcessed", s.touch_events_processed},
      {"scrollEventsProcessed", s.scroll_events_processed},
      {"lastPressure", finite_or_null(s.last_pressure)},
      {"isMouseDown", s.is_mouse_down},
  };
}

DisplayPlan plan_display(const VirtualDisplayConfig& c, std::uint32_t serial) {
  DisplayPlan p;
  const double raw = c.scale_factor;
  p.effective_scale = raw > 0 ? raw : 1;
  p.logical_width = c.logical_width ? *c.logical_width : round_clamped<std::uint32_t>(c.width / p.effective_scale);
  p.logical_height = c.logical_height ? *c.logical_height : round_clamped<std::uint32_t>(c.height / p.effective_scale);

  const double density = raw >= 2.8 ? 460 : raw >= 1.5 ? 264 : 160;
  const std::uint32_t max_pixels = std::max({2880u, c.width, c.height});
  p.descriptor.name = std::string(kDisplayName);
  p.descriptor.max_pixels_wide = max_pixels;
  p.descriptor.max_pixels_high = max_pixels;
  p.descriptor.width_mm = c.width / density * 25.4;
  p.descriptor.height_mm = c.height / density * 25.4;
  p.descriptor.product_id = kProductId;
  p.descriptor.vendor_id = kVendorId;
  p.descriptor.serial_num = serial;

  const double refresh = c.framerate == 0 ? 60.0 : static_cast<double>(c.framerate);
  p.hidpi = raw > 1;
  const std::uint32_t half_w = static_cast<std::uint32_t>((static_cast<std::uint64_t>(c.width) + 1) / 2);
  const std::uint32_t half_h = static_cast<std::uint32_t>((static_cast<std::uint64_t>(c.height) + 1) / 2);
  if (raw > 1) p.modes.push_back({half_w, half_h, refresh});
  p.modes.push_back({c.width, c.height, refresh});
  if (p.logical_width != 0 && p.logical_height != 0 && p.logical_width != c.width && p.logical_width != half_w)
    p.modes.push_back({p.logical_width, p.logical_height, refresh});

  if (raw > 1) {
    p.target_width = c.logical_width && *c.logical_width != 0 ? *c.logical_width : half_w;
    p.target_height = c.logical_height && *c.logical_height != 0 ? *c.logical_height : half_h;
  } else {
    p.target_width = c.width;
    p.target_height = c.height;
  }
  return p;
}

std::optional<platform::cg::DisplayMode> choose_mode(const std::vector<platform::cg::DisplayMode>& modes,
                                                     std::pair<std::uint32_t, std::uint32_t> pixels,
                                                     std::pair<std::uint32_t, std::uint32_t> points) {
  auto diff = [](std::uint32_t a, std::uint32_t b) { return a > b ? std::uint64_t{a - b} : std::uint64_t{b - a}; };
  std::optional<platform::cg::DisplayMode> best;
  std::pair<std::uint64_t, std::uint64_t> best_key{};
  for (const auto& m : modes) {
    const std::pair key{diff(m.pixel_width, pixels.first) + diff(m.pixel_height, pixels.second),
                        diff(m.width, points.first) + diff(m.height, points.second)};
    if (!best || key < best_key) {
      best = m;
      best_key = key;
    }
  }
  return best;
}

VirtualDisplayManager::VirtualDisplayManager()
    : serial_(g_display_serial_counter.fetch_add(1) | (kSerialHigh << 16)) {}

VirtualDisplayManager::~VirtualDisplayManager() { streamer_.stop(); }

void VirtualDisplayManager::set_frame_broadcaster(video_streamer::PacketSink sink) {
  std::lock_guard lock(broadcaster_mutex_);
  broadcaster_ = std::move(sink);
}

video_streamer::PacketSink VirtualDisplayManager::broadcaster() const {
  std::lock_guard lock(broadcaster_mutex_);
  return broadcaster_;
}

std::optional<std::pair<std::int32_t, std::int32_t>> VirtualDisplayManager::extended_origin() const {
  std::lock_guard lock(extended_mutex_);
  return extended_;
}

DisplayState VirtualDisplayManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

support::Status VirtualDisplayManager::start(const VirtualDisplayConfig& config) {
  stop();
  streamer_.set_separate_cursor(config.separate_cursor);
  const DisplayPlan plan = plan_display(config, serial_);
  const auto [default_x, default_y] = calculate_arrangement_origin("below", plan.logical_width, plan.logical_height);
  std::int32_t origin_x = config.origin_x.value_or(default_x);
  std::int32_t origin_y = config.origin_y.value_or(default_y);
  std::uint32_t logical_width = plan.logical_width;
  std::uint32_t logical_height = plan.logical_height;

  // Create the display; every failure leaves the placeholder.
  std::unique_ptr<platform::cg::VirtualDisplay> display;
  DisplayId id = 0;
  std::string failure;
  if (!platform::cg::virtual_display_classes_available()) {
    failure = "CGVirtualDisplay private classes not available";
  } else if (auto created = platform::cg::create_virtual_display(plan.descriptor); !created) {
    failure = "Failed to instantiate CGVirtualDisplay";
  } else {
    display = std::move(*created);
    if (!display->apply_settings(plan.hidpi, plan.modes)) {
      failure = "applySettings returned false for CGVirtualDisplay";
    } else if ((id = display->display_id()) == platform::cg::kNullDisplay) {
      failure = "CGVirtualDisplay did not assign a valid displayID";
    }
  }

  if (failure.empty()) {
    platform::cg::DisplayConfigurationRef cfg;
    if (platform::cg::begin_configuration(cfg) == 0) {
      (void)platform::cg::configure_mirror(*cfg, id, platform::cg::kNullDisplay);
      (void)platform::cg::configure_origin(*cfg, id, origin_x, origin_y);
      const auto current = platform::cg::display_current_mode(id);
      const bool keep = current && current->pixel_width == config.width && current->pixel_height == config.height &&
                        current->width == plan.target_width && current->height == plan.target_height;
      if (!keep) {
        if (auto mode = choose_mode(platform::cg::display_all_modes(id), {config.width, config.height},
                                    {plan.target_width, plan.target_height}))
          (void)platform::cg::configure_mode(*cfg, id, *mode);
      }
      (void)platform::cg::complete_configuration(std::move(cfg));
    }
    {
      std::lock_guard lock(handle_mutex_);
      handle_ = std::move(display);
    }
    if (auto b = platform::cg::display_bounds(id); b && b->width > 0 && b->height > 0) {
      if (!config.logical_width) logical_width = round_clamped<std::uint32_t>(std::trunc(b->width));
      if (!config.logical_height) logical_height = round_clamped<std::uint32_t>(std::trunc(b->height));
      if (!config.origin_x) origin_x = truncated_coordinate(b->x);
      if (!config.origin_y) origin_y = truncated_coordinate(b->y);
    }
  } else {
    display.reset();
    support::log_line(kCreateTag, "Virtual display creation failed, falling back to mock: " + failure);
    id = kPlaceholderDisplayId;
  }

  {
    std::lock_guard lock(state_mutex_);
    state_.is_active = true;
    state_.display_id = id;
    state_.width = config.width;
    state_.height = config.height;
    state_.logical_width = logical_width;
    state_.logical_height = logical_height;
    state_.scale_factor = plan.effective_scale;
    state_.framerate = config.framerate;
    state_.orientation = config.orientation.value_or("landscape");
    state_.display_mode = "extended";
    state_.can_extend = true;
    state_.device_model = config.device_model;
    state_.origin_x = origin_x;
    state_.origin_y = origin_y;
    state_.is_mouse_down = false;
    std::lock_guard remembered(extended_mutex_);
    extended_ = std::pair{origin_x, origin_y};
  }

  const std::uint32_t stream_w = config.width ? config.width : logical_width ? logical_width : 1920;
  const std::uint32_t stream_h = config.height ? config.height : logical_height ? logical_height : 1080;
  if (auto sink = broadcaster()) streamer_.start(id, stream_w, stream_h, config.framerate, sink);

  if (id != kPlaceholderDisplayId) {
    if (auto b = platform::cg::display_bounds(id); b && b->width > 0 && b->height > 0)
      platform::cg::warp_mouse_cursor_position({b->x + b->width / 2, b->y + b->height / 2});
  }
  return {};
}

void VirtualDisplayManager::stop() {
  streamer_.stop();
  {
    std::lock_guard lock(handle_mutex_);
    handle_.reset();
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.is_active = false;
    state_.display_id.reset();
    state_.is_mouse_down = false;
  }
  std::lock_guard lock(extended_mutex_);
  extended_.reset();
}

void VirtualDisplayManager::restart_streamer(std::uint32_t display_id, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t rate) {
  if (auto sink = broadcaster()) streamer_.start(display_id, width, height, rate, sink);
}

support::Result<DisplayState> VirtualDisplayManager::set_display_mode(std::string_view requested) {
  const std::string mode = lowered_trimmed(requested);
  if (mode == "primary") return support::fail("Primary Second Screen mode is available on Windows only");
  if (mode != "extended" && mode != "mirror") return support::fail("Display mode must be extended, primary, or mirror");
  DisplayState current = state();
  if (!current.is_active) return support::fail("Second Screen session is no longer active");
  if (current.display_mode == mode) return current;
  const auto extended = extended_origin().value_or(std::pair{current.origin_x, current.origin_y});
  const bool real = current.display_id && *current.display_id != kPlaceholderDisplayId;

  if (real) {
    const DisplayId id = *current.display_id;
    platform::cg::DisplayConfigurationRef cfg;
    if (auto err = platform::cg::begin_configuration(cfg); err != 0)
      return support::fail("Could not begin display configuration (" + std::to_string(err) + ")");
    const DisplayId master = mode == "mirror" ? platform::cg::main_display_id() : platform::cg::kNullDisplay;
    if (auto err = platform::cg::configure_mirror(*cfg, id, master); err != 0) {
      platform::cg::cancel_configuration(std::move(cfg));
      return support::fail("Could not configure display mirroring (" + std::to_string(err) + ")");
    }
    if (mode == "extended") {
      if (auto err = platform::cg::configure_origin(*cfg, id, extended.first, extended.second); err != 0) {
        platform::cg::cancel_configuration(std::move(cfg));
        return support::fail("Could not restore extended display position (" + std::to_string(err) + ")");
      }
    }
    if (auto err = platform::cg::complete_configuration(std::move(cfg)); err != 0)
      return support::fail("Could not apply display configuration (" + std::to_string(err) + ")");
  }

  DisplayState updated;
  {
    std::lock_guard lock(state_mutex_);
    state_.display_mode = mode;
    if (mode == "extended") {
      state_.origin_x = extended.first;
      state_.origin_y = extended.second;
    }
    updated = state_;
  }
  if (real) {
    const DisplayId captured = mode == "mirror" ? platform::cg::main_display_id() : *current.display_id;
    restart_streamer(captured, updated.width, updated.height, updated.framerate);
  }
  return updated;
}

void VirtualDisplayManager::set_display_origin(std::int32_t x, std::int32_t y) {
  {
    std::lock_guard lock(extended_mutex_);
    extended_ = std::pair{x, y};
  }
  std::lock_guard lock(state_mutex_);
  if (state_.display_mode != "extended") return;
  state_.origin_x = x;
  state_.origin_y = y;
  if (!state_.display_id) return;
  platform::cg::DisplayConfigurationRef cfg;
  if (platform::cg::begin_configuration(cfg) != 0) return;
  (void)platform::cg::configure_origin(*cfg, *state_.display_id, x, y);
  (void)platform::cg::complete_configuration(std::move(cfg));
}

std::optional<std::pair<std::int32_t, std::int32_t>> VirtualDisplayManager::handle_touch_event_ordered(
    std::string_view action, double x, double y, double pressure, const std::optional<std::string>& button,
    std::optional<std::uint64_t> sequence) {
  std::lock_guard lock(state_mutex_);
  DisplayState& s = state_;
  if (sequence && s.last_touch_sequence && *sequence <= *s.last_touch_sequence) return std::nullopt;
  if (sequence) s.last_touch_sequence = sequence;
  ++s.touch_events_processed;
  pressure = std::isfinite(pressure) ? std::clamp(pressure, 0.0, 1.0) : 1.0;
  s.last_pressure = pressure;
  x = unit_clamped(x);
  y = unit_clamped(y);

  std::optional<std::pair<std::int32_t, std::int32_t>> point;
  if (s.display_id && *s.display_id != kPlaceholderDisplayId) {
    const bool mirror = s.display_mode == "mirror";
    const DisplayId target = mirror ? platform::cg::main_display_id() : *s.display_id;
    if (auto b = platform::cg::display_bounds(target); b && b->width > 0 && b->height > 0) {
      if (!mirror) {
        s.origin_x = truncated_coordinate(b->x);
        s.origin_y = truncated_coordinate(b->y);
        s.logical_width = round_clamped<std::uint32_t>(b->width);
        s.logical_height = round_clamped<std::uint32_t>(b->height);
      }
      point = std::pair{round_clamped<std::int32_t>(b->x + x * (b->width - 1)),
                        round_clamped<std::int32_t>(b->y + y * (b->height - 1))};
    }
  }
  if (!point) {
    const double w = s.logical_width ? s.logical_width : s.width;
    const double h = s.logical_height ? s.logical_height : s.height;
    // Added in 32 bits, wrapping.
    const auto px = static_cast<std::uint32_t>(round_clamped<std::int32_t>(x * (w - 1))) + static_cast<std::uint32_t>(s.origin_x);
    const auto py = static_cast<std::uint32_t>(round_clamped<std::int32_t>(y * (h - 1))) + static_cast<std::uint32_t>(s.origin_y);
    point = std::pair{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
  }
  if (action == "move" && sequence && !s.is_mouse_down) inject_os_touch_action(*point, "down", button, pressure, s.is_mouse_down);
  inject_os_touch_action(*point, action, button, pressure, s.is_mouse_down);
  return point;
}

void inject_os_touch_action(std::pair<std::int32_t, std::int32_t> point, std::string_view action,
                            const std::optional<std::string>& button, double pressure, bool& mouse_down) {
  using platform::cg::EventType;
  auto source = platform::cg::create_event_source(platform::cg::SourceState::CombinedSession);
  if (!source) return;
  const platform::cg::Point at{static_cast<double>(point.first), static_cast<double>(point.second)};
  platform::cg::warp_mouse_cursor_position(at);
  const bool right = action == "right_click" || (button && *button == "right");
  const auto mouse_button = right ? platform::cg::MouseButton::Right : platform::cg::MouseButton::Left;
  // Posts one event; false when it could not be created (the action then ends).
  auto post = [&](EventType type, std::optional<double> with_pressure) {
    auto event = platform::cg::create_mouse_event(source->get(), type, at, mouse_button);
    if (!event) return false;
    if (with_pressure) {
      platform::cg::set_double_field(*event, platform::cg::DoubleField::MouseEventPressure, *with_pressure);
      platform::cg::set_double_field(*event, platform::cg::DoubleField::TabletEventPointPressure, *with_pressure);
    }
    (void)platform::cg::post(platform::cg::TapLocation::Hid, *event);
    return true;
  };
  const EventType down = right ? EventType::RightMouseDown : EventType::LeftMouseDown;
  const EventType up = right ? EventType::RightMouseUp : EventType::LeftMouseUp;
  const EventType drag = right ? EventType::RightMouseDragged : EventType::LeftMouseDragged;
  if (action == "down") {
    if (post(down, pressure)) mouse_down = true;
  } else if (action == "move") {
    if (mouse_down) (void)post(drag, pressure);
    else (void)post(EventType::MouseMoved, std::nullopt);
  } else if (action == "up" || action == "cancel") {
    if (post(up, 0.0)) mouse_down = false;
  } else if (action == "click" || action == "right_click") {
    if (!post(down, std::nullopt)) return;
    std::this_thread::sleep_for(kClickPause);
    (void)post(up, std::nullopt);
  }
}

void VirtualDisplayManager::handle_scroll(double dx, double dy) {
  std::lock_guard lock(state_mutex_);
  ++state_.scroll_events_processed;
  auto source = platform::cg::create_event_source(platform::cg::SourceState::CombinedSession);
  if (!source) return;
  const std::int32_t vertical = round_clamped<std::int32_t>(dy);
  const std::int32_t horizontal = round_clamped<std::int32_t>(dx);
  auto event = platform::cg::create_scroll_wheel_event(source->get(), platform::cg::ScrollUnit::Pixel, 2, vertical,
                                                       horizontal);
  if (!event) return;
  platform::cg::set_integer_field(*event, platform::cg::EventField::ScrollWheelEventIsContinuous, 1);
  platform::cg::set_integer_field(*event, platform::cg::EventField::ScrollWheelEventPointDeltaAxis1, vertical);
  platform::cg::set_integer_field(*event, platform::cg::EventField::ScrollWheelEventPointDeltaAxis2, horizontal);
  (void)platform::cg::post(platform::cg::TapLocation::Hid, *event);
}

}  // namespace virtual_display
