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
// Keyboard events (types 10, 11 and 12) journal {"api":"cg.post","tap", "type", "keycode",
// "flags", "fields"} and, when a Unicode string was set, "unicode" (as UTF-8). System-defined
// events (type 14, made by platform/appkit.h) journal "tap", "type", "x", "y", "flags",
// "subtype", "data1", "data2" and "fields".
//
// Posting any other event journals {"api":"cg.post","tap":..., "type", "x", "y", "button",
// "flags", "fields"} and, for scroll events, "units" and "wheels". "fields" is {"<field
// number>": value, ...}, only the fields that were set (integers, or doubles for those set as
// doubles). A posted mouse event that reaches the system moves the simulated pointer to the
// exact location it carries, without clamping to the displays, unless mouse and cursor are
// dissociated.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  FlagsChanged = 12,
  SystemDefined = 14,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
  Gesture = 29,
  DockGesture = 30,
};

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// Integer event fields by their standard numbers.
// An event holds one value per field number: setting a field as an integer replaces its double
// value and the other way round, and either getter reads the value set either way (a double
// read as an integer is truncated towards zero). Field 9 of a keyboard or flags-changed event
// is its key code (Event::keycode).
enum class EventField : std::uint32_t {
  MouseEventClickState = 1,
  MouseEventDeltaX = 4,
  MouseEventDeltaY = 5,
  KeyboardEventKeycode = 9,
  EventSourceUserData = 42,
  ScrollWheelEventIsContinuous = 88,
  ScrollWheelEventPointDeltaAxis1 = 96,
  ScrollWheelEventPointDeltaAxis2 = 97,
  GestureHidType = 110,
  GesturePhase = 132,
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
  // Nanoseconds of the system's monotonic clock when the event was made.
  std::uint64_t timestamp = 0;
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
enum class DoubleField : std::uint32_t {
  MouseEventPressure = 2,
  TabletEventPointPressure = 19,
  ScrollWheelEventPointDeltaAxis1 = 96,  // vertical
  ScrollWheelEventPointDeltaAxis2 = 97,  // horizontal
};
void set_double_field(Event& event, DoubleField field, double value);
// 0 for a field that was never set.
double double_field(const Event& event, DoubleField field);

// CGEventGetTimestamp and CGEventSetTimestamp.
std::uint64_t event_timestamp(const Event& event);
void set_event_timestamp(Event& event, std::uint64_t timestamp);
// CGEventGetLocation and CGEventSetLocation.
Point event_location(const Event& event);
void set_event_location(Event& event, Point location);

// Posts the event. The system call reports nothing; a failure injected here drops the event
// (nothing is journaled, the pointer stays) and is returned only so tests can see it.
// The "cg.post" entry is journaled at once. Without an event tap on its way the event then
// reaches the system at once; otherwise it is queued for the taps (see "Event taps" below) and
// reaches the system when they have kept it. Posted at the HID tap it passes the HID taps and
// then the session taps; posted at a session tap, only the session taps.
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

// CGWarpMouseCursorPosition: moves the pointer ("cg.warp" {x, y}); 0, or kErrorFailure when
// the failure "cg.warp" is injected (then nothing moves and nothing is journaled).
std::int32_t warp_mouse_cursor_position(Point location);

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

// ---- Event taps, run loops, cursor association and visibility, event data ----
//
// Event taps (CGEventTapCreate at the HID or the session level, at the head, with the default
// option: a tap may change or drop the events it sees). A tap sees the events whose type bit is
// set in its mask, once it is enabled (taps are created enabled, as the system makes them) and
// its run-loop source has been added to a run loop. Its callback runs on the thread that runs
// that loop: events for it are queued there and handed over, in order, while that thread runs
// its loop (run_loop_run).
//
// Delivery: a hardware event (inject) or one posted at the HID tap passes the HID taps, then the
// session taps, then reaches the system; one posted at a session tap passes only the session
// taps. Taps of one level see an event in the order they were created. A tap that drops an
// event ends its way: later taps and the system never see it. A tap that changes it hands the
// changed event on.
//
// Reaching the system: a mouse event moves the simulated pointer to its location unless mouse
// and cursor are dissociated; a media key press (system-defined subtype 8, key state 0x0A)
// reaches the simulated player.
//
// Journal: "cg.tap_create" {"location": "hid"|"session", "mask"}, "cg.tap_enable" {"location",
// "enabled"}, "cg.tap_release" {"location"}; "cg.associate" {"connected"}; "cg.hide_cursor"
// {"display"}; "cg.show_cursor" {"display"}. Run loops and event data journal nothing.
//
// Failures: "cg.tap_create_hid", "cg.tap_create_session", "cg.run_loop_source",
// "cg.associate", "cg.hide_cursor", "cg.show_cursor", "cg.event_create_data",
// "cg.event_create_from_data" (and "cg.warp", "cg.event_source_create" above). A failed call
// journals nothing and changes nothing.
//
// State keys: "cursorAssociated" (bool, default true: mouse motion moves the pointer),
// "cursorHidden" (the hide count of the pointer, default 0; it is hidden while above 0).

// The mask bit of one event type (CGEventMaskBit).
constexpr std::uint64_t event_mask_bit(EventType type) {
  return std::uint64_t{1} << static_cast<std::uint32_t>(type);
}

// What a tap callback answers: the event goes on (with the callback's changes), or is dropped.
enum class TapDecision { Keep, Drop };
using TapCallback = std::function<TapDecision(EventType type, Event& event)>;

class EventTap;
struct EventTapDeleter {
  // CFRelease of the tap's mach port: "cg.tap_release"; the tap sees no more events.
  void operator()(EventTap* tap) const;
};
using EventTapRef = std::unique_ptr<EventTap, EventTapDeleter>;

// A tap at the HID level (TapLocation::Hid) or the session level (Session, AnnotatedSession),
// enabled. Failures "cg.tap_create_hid" and "cg.tap_create_session".
support::Result<EventTapRef> tap_create(TapLocation location, std::uint64_t mask, TapCallback callback);
// CGEventTapEnable ("cg.tap_enable").
void tap_enable(EventTap& tap, bool enable);
bool tap_is_enabled(const EventTap& tap);

class RunLoopSource;
struct RunLoopSourceDeleter {
  // Releasing a source removes it from the run loop it was added to.
  void operator()(RunLoopSource* source) const;
};
using RunLoopSourceRef = std::unique_ptr<RunLoopSource, RunLoopSourceDeleter>;

// CFMachPortCreateRunLoopSource for a tap ("cg.run_loop_source"). The source must not outlive
// its tap.
support::Result<RunLoopSourceRef> run_loop_source_create(EventTap& tap);

// A thread's run loop (CFRunLoopGetCurrent). The handle may be passed to other threads; the
// loop is run only by the thread it belongs to.
class RunLoop;
using RunLoopRef = std::shared_ptr<RunLoop>;
RunLoopRef run_loop_current();
// CFRunLoopAddSource and CFRunLoopRemoveSource (the mode is not modelled: every source is in
// the modes the loop runs in). A source is in at most one loop; adding it again moves it.
void run_loop_add_source(RunLoop& loop, RunLoopSource& source);
void run_loop_remove_source(RunLoop& loop, RunLoopSource& source);

enum class RunLoopResult { Finished, TimedOut };
// CFRunLoopRunInMode(default mode, seconds, returnAfterSourceHandled = false) on the calling
// thread's loop: hands queued events to this loop's taps as they come, for `seconds`, then
// TimedOut. A loop without sources returns Finished at once.
RunLoopResult run_loop_run(double seconds);

// A hardware event entering the system: it passes the HID taps, then the session taps, then
// reaches the system. Waits until every tap on its way has handled it (a thread that runs the
// loop of one of those taps hands it over itself while it waits) and answers whether it was
// kept to the end. Nothing is journaled. A tap whose loop does not hand the event over within
// one second is skipped, as the system disables a tap that does not answer in time.
bool inject(const Event& event);

// CGAssociateMouseAndMouseCursorPosition ("cg.associate" {"connected"}): 0 or kErrorFailure.
std::int32_t associate_mouse_and_cursor(bool connected);
bool mouse_and_cursor_associated();
// CGDisplayHideCursor and CGDisplayShowCursor ("cg.hide_cursor", "cg.show_cursor" {"display"}):
// 0 or kErrorFailure. Hiding counts up, showing counts down to 0.
std::int32_t display_hide_cursor(DisplayId display);
std::int32_t display_show_cursor(DisplayId display);
bool cursor_hidden();

// CGEventCreateData: the event in the simulated Mac's own byte format ("cg.event_create_data").
support::Result<std::vector<std::uint8_t>> event_create_data(const Event& event);
// CGEventCreateFromData ("cg.event_create_from_data"): the event those bytes hold; garbage, a
// truncated or overlong buffer and an unknown format version are refused.
support::Result<Event> event_create_from_data(std::span<const std::uint8_t> data);

// The private accessor of an event's underlying HID event (SLEventCopyIOHIDEvent), looked up
// by name at run time. The simulated Mac has no such private framework: always null.
struct HidEventInfo {
  std::uint32_t type = 0;
  std::uint64_t options = 0;
};
using CopyHidEventFunction = std::optional<HidEventInfo> (*)(const Event& event);
CopyHidEventFunction copy_hid_event_function();

}  // namespace platform::cg
