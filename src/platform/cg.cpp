#include "platform/cg.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include "platform/cg_sim.h"
#include "platform/journal.h"
#include "platform/nowplaying.h"
#include "platform/sim.h"
#include "support/utf8.h"

namespace platform::cg {
namespace {

struct SimDisplay {
  DisplayId id = 0;
  Rect bounds;
  bool builtin = false;
  bool main = false;
  std::optional<std::size_t> pixels_wide;  // none: the width in points
  std::optional<std::size_t> pixels_high;
};

double number_or(const nlohmann::json& o, const char* key, double fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : fallback;
}

bool bool_or(const nlohmann::json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<std::size_t> count_of(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::size_t>(it->get<std::int64_t>());
}

std::vector<SimDisplay> read_physical_displays(const nlohmann::json& value) {
  if (!value.is_array()) {
    SimDisplay only;
    only.id = 1;
    only.bounds = Rect{0, 0, 1920, 1080};
    return {only};
  }
  std::vector<SimDisplay> out;
  DisplayId next_id = 1;
  for (const auto& d : value) {
    if (!d.is_object()) continue;
    DisplayId id = next_id;
    if (auto it = d.find("id"); it != d.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
      id = static_cast<DisplayId>(it->get<std::uint64_t>());
    next_id = id + 1;
    SimDisplay display;
    display.id = id;
    display.bounds = Rect{number_or(d, "x", 0), number_or(d, "y", 0), number_or(d, "width", 0), number_or(d, "height", 0)};
    display.builtin = bool_or(d, "builtin", false);
    display.main = bool_or(d, "main", false);
    display.pixels_wide = count_of(d, "pixelWidth");
    display.pixels_high = count_of(d, "pixelHeight");
    out.push_back(display);
  }
  return out;
}

// The typed copy of "displays", rebuilt only when the key changed: the capture reads the
// display list for every event.
struct DisplayCache {
  std::mutex mutex;
  std::optional<std::uint64_t> version;
  std::vector<SimDisplay> displays;
};

DisplayCache& display_cache() {
  static DisplayCache c;
  return c;
}

// Calls `read` with the current typed list, under the cache's lock, without copying it.
template <class Read>
auto with_physical_displays(Read&& read) {
  auto& c = display_cache();
  const std::uint64_t version = sim_version("displays");
  std::lock_guard lock(c.mutex);
  if (c.version != version) {
    c.displays = read_physical_displays(sim_get("displays"));
    c.version = version;
  }
  return read(std::as_const(c.displays));
}

std::vector<SimDisplay> physical_displays() {
  return with_physical_displays([](const std::vector<SimDisplay>& displays) { return displays; });
}

// A size in points as the system counts pixels at one pixel per point.
std::size_t pixels_of(double points) {
  if (!(points > 0)) return 0;
  if (points >= 1e15) return static_cast<std::size_t>(1e15);
  return static_cast<std::size_t>(points);
}

// The physical displays, then the virtual ones in creation order.
std::vector<SimDisplay> sim_displays() {
  auto out = physical_displays();
  for (const auto& [id, bounds] : detail::virtual_display_bounds()) {
    SimDisplay display;
    display.id = id;
    display.bounds = bounds;
    if (auto mode = display_current_mode(id)) {
      display.pixels_wide = mode->pixel_width;
      display.pixels_high = mode->pixel_height;
    }
    out.push_back(display);
  }
  return out;
}

std::optional<SimDisplay> find_display(DisplayId id) {
  for (auto& d : sim_displays())
    if (d.id == id) return d;
  return std::nullopt;
}

bool is_mouse_type(EventType t) {
  switch (t) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDown:
    case EventType::OtherMouseUp:
    case EventType::OtherMouseDragged:
      return true;
    default:
      return false;
  }
}

const char* tap_name(TapLocation tap) {
  switch (tap) {
    case TapLocation::Hid: return "hid";
    case TapLocation::Session: return "session";
    case TapLocation::AnnotatedSession: return "annotated_session";
  }
  return "unknown";
}

// UTF-16 to UTF-8; an unpaired surrogate (the system may cut a pair) becomes U+FFFD.
std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    support::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

nlohmann::json fields_json(const Event& event) {
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [f, v] : event.fields) fields[std::to_string(static_cast<std::uint32_t>(f))] = v;
  for (const auto& [f, v] : event.double_fields) fields[std::to_string(f)] = v;
  return fields;
}

}  // namespace

std::uint64_t detail::now_timestamp() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

Point simulated_cursor() {
  auto c = sim_get("cursor");
  if (c.is_object()) return Point{number_or(c, "x", 0), number_or(c, "y", 0)};
  auto displays = sim_displays();
  if (displays.empty()) return Point{};
  const Rect& r = displays.front().bounds;
  return Point{r.x + r.width / 2, r.y + r.height / 2};
}

support::Result<std::shared_ptr<EventSource>> create_event_source(SourceState state) {
  if (auto f = sim_failure("cg.event_source_create")) return support::fail(*f);
  return std::make_shared<EventSource>(state);
}

support::Result<Event> create_event(const EventSource* source) {
  if (auto f = sim_failure("cg.event_create")) return support::fail(*f);
  Event e;
  e.location = simulated_cursor();
  e.timestamp = detail::now_timestamp();
  return e;
}

support::Result<Event> create_mouse_event(const EventSource* source, EventType type, Point location,
                                          MouseButton button) {
  if (auto f = sim_failure("cg.mouse_event_create")) return support::fail(*f);
  Event e;
  e.type = type;
  e.location = location;
  e.button = button;
  e.timestamp = detail::now_timestamp();
  return e;
}

support::Result<Event> create_scroll_wheel_event(const EventSource* source, ScrollUnit units,
                                                 std::uint32_t wheel_count, std::int32_t wheel1,
                                                 std::int32_t wheel2, std::int32_t wheel3) {
  if (auto f = sim_failure("cg.scroll_event_create")) return support::fail(*f);
  if (wheel_count < 1 || wheel_count > 3) return support::fail("a scroll event has 1 to 3 wheels");
  Event e;
  e.type = EventType::ScrollWheel;
  e.location = simulated_cursor();
  e.units = units;
  e.wheel_count = wheel_count;
  e.wheels[0] = wheel1;
  e.wheels[1] = wheel_count >= 2 ? wheel2 : 0;
  e.wheels[2] = wheel_count >= 3 ? wheel3 : 0;
  e.timestamp = detail::now_timestamp();
  return e;
}

support::Result<Event> create_keyboard_event(const EventSource*, std::uint16_t keycode, bool down) {
  if (auto f = sim_failure("cg.keyboard_event_create")) return support::fail(*f);
  Event e;
  e.type = down ? EventType::KeyDown : EventType::KeyUp;
  e.location = simulated_cursor();
  e.keycode = keycode;
  e.timestamp = detail::now_timestamp();
  return e;
}

void keyboard_set_unicode_string(Event& event, std::u16string_view text) {
  event.has_unicode = true;
  event.unicode.assign(text.substr(0, std::min(text.size(), kMaxUnicodeUnits)));
}

void set_integer_field(Event& event, EventField field, std::int64_t value) {
  const auto number = static_cast<std::uint32_t>(field);
  if (field == EventField::KeyboardEventKeycode && detail::has_keycode(event.type)) {
    event.keycode = static_cast<std::uint16_t>(value);
    return;
  }
  std::erase_if(event.double_fields, [number](const auto& f) { return f.first == number; });
  for (auto& [f, v] : event.fields)
    if (f == field) {
      v = value;
      return;
    }
  event.fields.emplace_back(field, value);
}

std::int64_t integer_field(const Event& event, EventField field) {
  if (field == EventField::KeyboardEventKeycode && detail::has_keycode(event.type)) return event.keycode;
  for (const auto& [f, v] : event.fields)
    if (f == field) return v;
  for (const auto& [f, v] : event.double_fields)
    if (f == static_cast<std::uint32_t>(field)) return detail::truncated(v);
  return 0;
}

void set_flags(Event& event, std::uint64_t flags) { event.flags = flags; }

void set_double_field(Event& event, DoubleField field, double value) {
  const auto number = static_cast<std::uint32_t>(field);
  std::erase_if(event.fields, [number](const auto& f) { return static_cast<std::uint32_t>(f.first) == number; });
  for (auto& [f, v] : event.double_fields)
    if (f == number) {
      v = value;
      return;
    }
  event.double_fields.emplace_back(number, value);
}

double double_field(const Event& event, DoubleField field) {
  const auto number = static_cast<std::uint32_t>(field);
  for (const auto& [f, v] : event.double_fields)
    if (f == number) return v;
  for (const auto& [f, v] : event.fields)
    if (static_cast<std::uint32_t>(f) == number) return static_cast<double>(v);
  return 0;
}

std::uint64_t event_timestamp(const Event& event) { return event.timestamp; }
void set_event_timestamp(Event& event, std::uint64_t timestamp) { event.timestamp = timestamp; }
Point event_location(const Event& event) { return event.location; }
void set_event_location(Event& event, Point location) { event.location = location; }

support::Status post(TapLocation tap, const Event& event) {
  if (auto f = sim_failure("cg.post")) return support::fail(*f);
  nlohmann::json entry;
  if (detail::has_keycode(event.type)) {
    entry = {{"tap", tap_name(tap)},
             {"type", static_cast<std::uint32_t>(event.type)},
             {"keycode", event.keycode},
             {"flags", event.flags},
             {"fields", fields_json(event)}};
    if (event.has_unicode) entry["unicode"] = utf16_to_utf8(event.unicode);
  } else if (event.type == EventType::SystemDefined) {
    entry = {{"tap", tap_name(tap)},
             {"type", static_cast<std::uint32_t>(event.type)},
             {"x", event.location.x},
             {"y", event.location.y},
             {"flags", event.flags},
             {"subtype", event.subtype},
             {"data1", event.data1},
             {"data2", event.data2},
             {"fields", fields_json(event)}};
  } else {
    entry = {
        {"tap", tap_name(tap)},
        {"type", static_cast<std::uint32_t>(event.type)},
        {"x", event.location.x},
        {"y", event.location.y},
        {"button", static_cast<std::uint32_t>(event.button)},
        {"flags", event.flags},
        {"fields", fields_json(event)},
    };
    if (event.type == EventType::ScrollWheel) {
      entry["units"] = event.units == ScrollUnit::Pixel ? "pixel" : "line";
      auto wheels = nlohmann::json::array();
      for (std::uint32_t i = 0; i < event.wheel_count && i < 3; ++i) wheels.push_back(event.wheels[i]);
      entry["wheels"] = std::move(wheels);
    }
  }
  journal("cg.post", std::move(entry));
  if (!detail::route_to_taps(tap, event)) detail::reach_system(event);
  return support::ok();
}

namespace detail {
bool has_keycode(EventType type) {
  return type == EventType::KeyDown || type == EventType::KeyUp || type == EventType::FlagsChanged;
}

std::int64_t truncated(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

void reach_system(const Event& event) {
  if (event.type == EventType::SystemDefined) {
    // A media key press (subtype 8, key state 0x0A) reaches the simulated player.
    if (event.subtype == 8 && ((event.data1 >> 8) & 0xFF) == 0x0A)
      nowplaying::media_key_pressed(static_cast<std::uint32_t>((event.data1 >> 16) & 0xFFFF));
    return;
  }
  if (is_mouse_type(event.type) && mouse_and_cursor_associated())
    sim_set("cursor", {{"x", event.location.x}, {"y", event.location.y}});
}
}  // namespace detail

// The list calls and the bounds read the typed list in place: the capture asks for them on
// every input event.
support::Result<std::uint32_t> active_display_count() {
  if (auto f = sim_failure("cg.display_list")) return support::fail(*f);
  const std::size_t physical = with_physical_displays([](const std::vector<SimDisplay>& d) { return d.size(); });
  return static_cast<std::uint32_t>(physical + detail::virtual_display_bounds().size());
}

support::Result<std::vector<DisplayId>> active_display_list(std::uint32_t max) {
  if (auto f = sim_failure("cg.display_list")) return support::fail(*f);
  std::vector<DisplayId> ids;
  with_physical_displays([&](const std::vector<SimDisplay>& displays) {
    for (const auto& d : displays) {
      if (ids.size() >= max) break;
      ids.push_back(d.id);
    }
  });
  if (ids.size() < max)
    for (const auto& [id, bounds] : detail::virtual_display_bounds()) {
      if (ids.size() >= max) break;
      ids.push_back(id);
    }
  return ids;
}

namespace detail {
std::vector<std::pair<DisplayId, Rect>> physical_display_bounds() {
  std::vector<std::pair<DisplayId, Rect>> out;
  for (const auto& d : physical_displays()) out.emplace_back(d.id, d.bounds);
  return out;
}

std::optional<DisplayId> marked_main_display() {
  for (const auto& d : physical_displays())
    if (d.main) return d.id;
  return std::nullopt;
}
}  // namespace detail

bool display_is_builtin(DisplayId id) {
  auto d = find_display(id);
  return d && d->builtin;
}

bool display_is_main(DisplayId id) { return id != kNullDisplay && id == main_display_id(); }

std::size_t display_pixels_wide(DisplayId id) {
  auto d = find_display(id);
  if (!d) return 0;
  return d->pixels_wide ? *d->pixels_wide : pixels_of(d->bounds.width);
}

std::size_t display_pixels_high(DisplayId id) {
  auto d = find_display(id);
  if (!d) return 0;
  return d->pixels_high ? *d->pixels_high : pixels_of(d->bounds.height);
}

support::Result<Rect> display_bounds(DisplayId id) {
  if (auto f = sim_failure("cg.display_bounds")) return support::fail(*f);
  const auto physical = with_physical_displays([id](const std::vector<SimDisplay>& displays) -> std::optional<Rect> {
    for (const auto& d : displays)
      if (d.id == id) return d.bounds;
    return std::nullopt;
  });
  if (physical) return *physical;
  for (const auto& [other, bounds] : detail::virtual_display_bounds())
    if (other == id) return bounds;
  return Rect{};
}

}  // namespace platform::cg
