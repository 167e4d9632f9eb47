// CoreGraphics events and displays, as the simulated Mac offers them.
//
// State keys (ORBALUNE_SIM_STATE or platform::sim_set):
//   "displays": array of {"id", "x", "y", "width", "height"} in global points, in the order
//               the system lists them, each optionally with "builtin" (the computer's own
//               panel; default false), "main" (the main display; default: the first listed)
//               and "pixelWidth", "pixelHeight" (device pixels; default the size in points);
//               default one 1920x1080 display with id 1 at the origin.
//   "cursor":   {"x", "y"}, the pointer location; default the centre of the first display.
//
// Every call can be made to fail with platform::sim_fail under its api name:
//   "cg.event_source_create", "cg.event_create" (the event that reads the pointer location),
//   "cg.mouse_event_create", "cg.scroll_event_create", "cg.display_list" (count and ids),
//   "cg.display_bounds", "cg.post", "cg.keyboard_event_create"; and the display calls listed
//   at the end of this header.
//
// Keyboard events (types 10 and 11) journal {"api":"cg.post","tap", "type", "keycode",
// "flags"} and, when a Unicode string was set, "unicode" (as UTF-8). System-defined events
// (type 14, made by platform/appkit.h) journal "tap", "type", "x", "y", "flags", "subtype",
// "data1" and "data2".
//
// Posting journals {"api":"cg.post","tap":..., "type", "x", "y", "button", "flags",
// "fields": {"<field number>": value, ...} (only the fields that were set)} and, for scroll
// events, "units" and "wheels". A posted mouse event moves the simulated pointer to the exact
// location it carries, without clamping to the displays.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace platform::cg {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

using DisplayId = std::uint32_t;

// The standard event type numbers.
enum class EventType : std::uint32_t {
  Null = 0,
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  SystemDefined = 14,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Integer event fields by their standard numbers.
enum class EventField : std::uint32_t {
  MouseEventClickState = 1,
  MouseEventDeltaX = 4,
  MouseEventDeltaY = 5,
  ScrollWheelEventIsContinuous = 88,
  ScrollWheelEventPointDeltaAxis1 = 96,
  ScrollWheelEventPointDeltaAxis2 = 97,
};

enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };
enum class SourceState : std::int32_t { Private = -1, CombinedSession = 0, HidSystem = 1 };
enum class TapLocation : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

class EventSource {
 public:
  explicit EventSource(SourceState state) : state_(state) {}
  SourceState state() const { return state_; }

 private:
  SourceState state_;
};

// One event, as built by the create functions and changed by the setters.
struct Event {
  EventType type = EventType::Null;
  Point location;
  MouseButton button = MouseButton::Left;
  std::uint64_t flags = 0;
  std::vector<std::pair<EventField, std::int64_t>> fields;  // set fields, in the order first set
  std::vector<std::pair<std::uint32_t, double>> double_fields;  // likewise, the double fields
  // Scroll-wheel events only.
  ScrollUnit units = ScrollUnit::Pixel;
  std::uint32_t wheel_count = 0;
  std::int32_t wheels[3] = {0, 0, 0};
  // Keyboard events only.
  std::uint16_t keycode = 0;
  bool has_unicode = false;
  std::u16string unicode;
  // System-defined events only.
  std::int64_t subtype = 0;
  std::int64_t data1 = 0;
  std::int64_t data2 = 0;
};

// The most UTF-16 units a keyboard event keeps of its Unicode string.
inline constexpr std::size_t kMaxUnicodeUnits = 20;

support::Result<std::shared_ptr<EventSource>> create_event_source(SourceState state);

// An event of type Null at the current pointer location (how the location is read).
support::Result<Event> create_event(const EventSource* source);
support::Result<Event> create_mouse_event(const EventSource* source, EventType type, Point location,
                                          MouseButton button);
// A scroll-wheel event at the current pointer location; wheel_count is 1 to 3.
support::Result<Event> create_scroll_wheel_event(const EventSource* source, ScrollUnit units,
                                                 std::uint32_t wheel_count, std::int32_t wheel1,
                                                 std::int32_t wheel2 = 0, std::int32_t wheel3 = 0);

// A key-down or key-up event of a virtual key code, flags 0.
support::Result<Event> create_keyboard_event(const EventSource* source, std::uint16_t keycode, bool down);
// Sets the text the key event types; only its first 20 UTF-16 units are kept, as the system
// does.
void keyboard_set_unicode_string(Event& event, std::u16string_view text);

void set_integer_field(Event& event, EventField field, std::int64_t value);
// 0 for a field that was never set.
std::int64_t integer_field(const Event& event, EventField field);
void set_flags(Event& event, std::uint64_t flags);

// Double event fields by their standard numbers; journaled in "fields" beside the integer ones.
enum class DoubleField : std::uint32_t { MouseEventPressure = 2, TabletEventPointPressure = 19 };
void set_double_field(Event& event, DoubleField field, double value);
// 0 for a field that was never set.
double double_field(const Event& event, DoubleField field);

// Posts the event. The system call reports nothing; a failure injected here drops the event
// (nothing is journaled, the pointer stays) and is returned only so tests can see it.
support::Status post(TapLocation tap, const Event& event);

// Number of active displays, and up to `max` of their ids in system order.
support::Result<std::uint32_t> active_display_count();
support::Result<std::vector<DisplayId>> active_display_list(std::uint32_t max);
// Bounds of a display in global points; a zero rectangle for an id that is not active.
support::Result<Rect> display_bounds(DisplayId id);

// CGDisplayIsBuiltin, CGDisplayIsMain, CGDisplayPixelsWide and CGDisplayPixelsHigh: false or 0
// for an id that is not active. Reads, so neither journaled nor failable. A virtual display is
// never built in; its pixels are those of its current mode.
bool display_is_builtin(DisplayId id);
bool display_is_main(DisplayId id);
std::size_t display_pixels_wide(DisplayId id);
std::size_t display_pixels_high(DisplayId id);

// The simulated pointer location (what create_event reads), without failure injection.
Point simulated_cursor();

// ---- Virtual displays, display modes, configuration, capture and cursor pictures ----
//
// State keys:
//   "virtualDisplayClasses": false makes the private virtual-display classes missing.
//   "captureSizes": [[w, h], ...], the picture sizes of a display's first captures.
//   "systemCursor": {"width", "height" (points), "hotSpot": [x, y], "representations":
//                   [{"pixelsWide", "pixelsHigh", "bgra": [b, g, r, a]}]}, each representation
//                   filled with its colour; absent: no current cursor.
//   "cursorData":   {"x", "y", "width", "height", "hotSpot": [x, y], "bgra": [b, g, r, a]},
//                   the global cursor data; absent: not available.
// Failable: "cg.virtual_display_create", "cg.virtual_display_apply" (answers false),
// "cg.virtual_display_id" (answers 0), "cg.begin_configuration", "cg.configure_mirror",
// "cg.configure_origin", "cg.configure_mode", "cg.complete_configuration",
// "cg.display_create_image" (answers nothing).

inline constexpr DisplayId kNullDisplay = 0;
// The error code a failed display call answers (kCGErrorFailure).
inline constexpr std::int32_t kErrorFailure = 1000;
// Virtual displays larger than this in either direction are refused.
inline constexpr std::uint32_t kMaxVirtualPixels = 8192;

// One mode of a display: its size in points and in pixels.
struct DisplayMode {
  std::uint32_t width = 0;  // points
  std::uint32_t height = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  double refresh_rate = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t max_pixels_wide = 0;
  std::uint32_t max_pixels_high = 0;
  double width_mm = 0;
  double height_mm = 0;
  std::uint32_t product_id = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t serial_num = 0;
};

// A mode asked of a virtual display: w x h, listed as w x h points at w x h pixels and, with
// HiDPI on, also at 2w x 2h pixels when that fits the maximum.
struct VirtualModeRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh_rate = 0;
};

// Whether the private virtual-display classes can be looked up.
bool virtual_display_classes_available();

// A created virtual display ("cg.virtual_display_create"). It has a fresh id (never 0 or 999)
// and joins the display list, placed right of the others, without modes until settings are
// applied. Releasing it ("cg.virtual_display_release") removes the display.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(DisplayId id) : id_(id) {}
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // "cg.virtual_display_apply": false when refused. The first listed mode becomes current.
  bool apply_settings(bool hidpi, const std::vector<VirtualModeRequest>& modes);
  // "cg.virtual_display_id": 0 when the system assigned none.
  DisplayId display_id() const;

 private:
  DisplayId id_;
};

support::Result<std::unique_ptr<VirtualDisplay>> create_virtual_display(const VirtualDisplayDescriptor& descriptor);

// The display the state marks "main", else the first of the list (0 when there is none).
DisplayId main_display_id();
// A display's current mode and all its modes; the simulated physical displays have one mode,
// their bounds at one pixel per point.
std::optional<DisplayMode> display_current_mode(DisplayId id);
std::vector<DisplayMode> display_all_modes(DisplayId id);

// One display configuration: changes are kept until it is completed and dropped when it is
// cancelled. Each step answers 0 or an error code.
class DisplayConfiguration;
struct ConfigurationDeleter {
  void operator()(DisplayConfiguration* c) const;
};
using DisplayConfigurationRef = std::unique_ptr<DisplayConfiguration, ConfigurationDeleter>;

std::int32_t begin_configuration(DisplayConfigurationRef& out);
std::int32_t configure_mirror(DisplayConfiguration& config, DisplayId display, DisplayId master);
std::int32_t configure_origin(DisplayConfiguration& config, DisplayId display, std::int32_t x, std::int32_t y);
std::int32_t configure_mode(DisplayConfiguration& config, DisplayId display, const DisplayMode& mode);
// Applies the changes for the login session.
std::int32_t complete_configuration(DisplayConfigurationRef config);
void cancel_configuration(DisplayConfigurationRef config);
// The display a display mirrors, or 0.
DisplayId mirror_of(DisplayId id);

// Moves the pointer ("cg.warp" {x, y}).
void warp_mouse_cursor_position(Point location);

// A captured picture: BGRA bytes, rows of bytes_per_row bytes (width x 4 rounded up to 64).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  std::vector<std::uint8_t> data;
};
// Nothing for 999, unknown ids and a failure. Capture n of a display (from 0): blue =
// x * 255 / max(1, w - 1), green = y * 255 / max(1, h - 1), red = 8n mod 256, alpha 255; its
// size is the current mode's pixel size (a physical display: its bounds), or "captureSizes"[n].
std::optional<Image> display_create_image(DisplayId id);

// The current system cursor: its size in points, hot spot and representations.
struct CursorRepresentation {
  std::uint32_t pixels_wide = 0;
  std::uint32_t pixels_high = 0;
  std::size_t bytes_per_row = 0;
  std::vector<std::uint8_t> data;  // BGRA, premultiplied
};
struct SystemCursor {
  double width = 0;
  double height = 0;
  Point hot_spot;
  std::vector<CursorRepresentation> representations;
};
std::optional<SystemCursor> current_system_cursor();

// The global cursor data: bytes per row, the cursor rectangle, the hot spot and the bytes.
struct GlobalCursorData {
  std::size_t bytes_per_row = 0;
  Rect rect;
  Point hot_spot;
  std::vector<std::uint8_t> data;
};
std::optional<GlobalCursorData> global_cursor_data();

// ---- The Screen Recording permission ----
//
// CGPreflightScreenCaptureAccess and CGRequestScreenCaptureAccess, looked up at run time. State
// key "screenCaptureAccess": {"functions" (both functions were found), "granted" (the
// permission is given), "grantOnRequest" (a request gives it)}, each true when absent, since
// the X11 desktop this build runs on has no such permission. A request journals
// "cg.screen_capture_request"; when it grants, "granted" becomes true in the state.

bool screen_capture_functions_available();
// CGPreflightScreenCaptureAccess: whether the permission is given; asks nothing.
bool preflight_screen_capture_access();
// CGRequestScreenCaptureAccess: asks for the permission; whether it is given afterwards.
bool request_screen_capture_access();

}  // namespace platform::cg
