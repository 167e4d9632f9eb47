// CoreGraphics events and displays, as the simulated Mac offers them.
//
// State keys (ORBALUNE_SIM_STATE or platform::sim_set):
//   "displays": array of {"id", "x", "y", "width", "height"} in global points, in the order
//               the system lists them; default one 1920x1080 display with id 1 at the origin.
//   "cursor":   {"x", "y"}, the pointer location; default the centre of the first display.
//
// Every call can be made to fail with platform::sim_fail under its api name:
//   "cg.event_source_create", "cg.event_create" (the event that reads the pointer location),
//   "cg.mouse_event_create", "cg.scroll_event_create", "cg.display_list" (count and ids),
//   "cg.display_bounds", "cg.post", "cg.keyboard_event_create".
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

// Posts the event. The system call reports nothing; a failure injected here drops the event
// (nothing is journaled, the pointer stays) and is returned only so tests can see it.
support::Status post(TapLocation tap, const Event& event);

// Number of active displays, and up to `max` of their ids in system order.
support::Result<std::uint32_t> active_display_count();
support::Result<std::vector<DisplayId>> active_display_list(std::uint32_t max);
// Bounds of a display in global points; a zero rectangle for an id that is not active.
support::Result<Rect> display_bounds(DisplayId id);

// The simulated pointer location (what create_event reads), without failure injection.
Point simulated_cursor();

}  // namespace platform::cg
