#include "trackpad/event.h"

#include <nlohmann/json.hpp>

#include <array>
#include <type_traits>

#include "support/json.h"

namespace trackpad {
namespace {

using nlohmann::json;
using support::fail;
using support::Result;

constexpr std::array<std::string_view, 7> kKinds = {"contact", "move", "scroll", "click", "button", "system_gesture", "reset"};

// The member, or null when it is absent or null.
const json* present(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// A JSON integer in [0, max]; floats (even 2.0) and negative numbers are refused.
std::optional<std::uint64_t> unsigned_value(const json& v, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= max) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

Result<std::optional<std::uint64_t>> read_seq(const json& o) {
  const json* v = present(o, "seq");
  if (!v) return std::optional<std::uint64_t>{};
  auto u = unsigned_value(*v, UINT64_MAX);
  if (!u) return fail("field \"seq\" must be an integer from 0 to 18446744073709551615");
  return std::optional<std::uint64_t>{*u};
}

Result<std::optional<std::uint8_t>> read_fingers(const json& o) {
  const json* v = present(o, "fingers");
  if (!v) return std::optional<std::uint8_t>{};
  auto u = unsigned_value(*v, 255);
  if (!u) return fail("field \"fingers\" must be an integer from 0 to 255");
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(*u)};
}

// A text from `names`, or its position in that list as a JSON integer.
template <std::size_t N>
Result<std::size_t> read_choice(const json& o, std::string_view key, const std::array<std::string_view, N>& names) {
  auto it = o.find(key);
  if (it == o.end()) return fail("missing field " + quoted(key));
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
      if (s == names[i]) return i;
  } else if (auto u = unsigned_value(*it, N - 1)) {
    return static_cast<std::size_t>(*u);
  }
  std::string expected = "field " + quoted(key) + " must be one of ";
  for (std::size_t i = 0; i < N; ++i) expected += (i ? ", " : "") + quoted(names[i]);
  return fail(expected + " (or 0 to " + std::to_string(N - 1) + ")");
}

Result<PointerButton> read_button(const json& o) {
  static constexpr std::array<std::string_view, 2> names = {"left", "right"};
  auto i = read_choice(o, "button", names);
  if (!i) return fail(i.error());
  return static_cast<PointerButton>(*i);
}

Result<SystemGesture> read_gesture(const json& o) {
  static constexpr std::array<std::string_view, 2> names = {"space_left", "space_right"};
  auto i = read_choice(o, "gesture", names);
  if (!i) return fail(i.error());
  return static_cast<SystemGesture>(*i);
}

// Unwraps a Result into `target`, returning its error from the enclosing function.
#define TRY_READ(target, expr)                   \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return fail(std::move(r_.error())); \
    target = std::move(*r_);                     \
  } while (false)

Result<TrackpadEvent> read_kind(const json& o, EventKind kind) {
  TrackpadEvent e;
  switch (kind) {
    case EventKind::Contact: {
      ContactEvent c;
      TRY_READ(c.active, support::get_bool(o, "active"));
      TRY_READ(c.fingers, read_fingers(o));
      std::optional<double> v;
      TRY_READ(v, support::get_optional_number(o, "dx"));
      c.dx = v.value_or(0);
      TRY_READ(v, support::get_optional_number(o, "dy"));
      c.dy = v.value_or(0);
      e.body = c;
      break;
    }
    case EventKind::Move: {
      MoveEvent m;
      TRY_READ(m.dx, support::get_number(o, "dx"));
      TRY_READ(m.dy, support::get_number(o, "dy"));
      TRY_READ(m.dt, support::get_optional_number(o, "dt"));
      std::optional<std::string> profile;
      TRY_READ(profile, support::get_optional_string(o, "profile"));
      m.optical = profile && *profile == "optical";
      e.body = m;
      break;
    }
    case EventKind::Scroll: {
      ScrollEvent s;
      TRY_READ(s.dx, support::get_number(o, "dx"));
      TRY_READ(s.dy, support::get_number(o, "dy"));
      TRY_READ(s.dt, support::get_optional_number(o, "dt"));
      TRY_READ(s.natural, support::get_optional_bool(o, "natural"));
      e.body = s;
      break;
    }
    case EventKind::Click: {
      ClickEvent c;
      TRY_READ(c.button, read_button(o));
      e.body = c;
      break;
    }
    case EventKind::Button: {
      ButtonEvent b;
      TRY_READ(b.button, read_button(o));
      TRY_READ(b.active, support::get_bool(o, "active"));
      e.body = b;
      break;
    }
    case EventKind::SystemGesture: {
      SystemGestureEvent g;
      TRY_READ(g.gesture, read_gesture(o));
      e.body = g;
      break;
    }
    case EventKind::Reset:
      e.body = ResetEvent{};
      return e;  // a reset carries no sequence number
  }
  TRY_READ(e.seq, read_seq(o));
  return e;
}

#undef TRY_READ

}  // namespace

std::string_view kind_name(EventKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string_view button_name(PointerButton button) { return button == PointerButton::Right ? "right" : "left"; }

Result<TrackpadEvent> read_trackpad_event(const json& value) {
  if (!value.is_object()) return fail("expected a JSON object");
  auto name = support::get_string(value, "event");
  if (!name) return fail(name.error());
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (*name == kKinds[i]) return read_kind(value, static_cast<EventKind>(i));
  std::string shown = name->size() > 64 ? name->substr(0, 64) + "..." : *name;
  std::string list;
  for (std::size_t i = 0; i < kKinds.size(); ++i) list += (i ? ", " : "") + quoted(kKinds[i]);
  return fail("unknown event kind " + support::dump_compact(json(shown)) + ", expected one of " + list);
}

json trackpad_event_json(const TrackpadEvent& event) {
  static constexpr std::array<std::string_view, 2> gestures = {"space_left", "space_right"};
  json o = json::object();
  o["event"] = kind_name(event.kind());
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, ContactEvent>) {
          o["active"] = body.active;
          if (body.fingers) o["fingers"] = *body.fingers;
          o["dx"] = body.dx;
          o["dy"] = body.dy;
        } else if constexpr (std::is_same_v<T, MoveEvent>) {
          o["dx"] = body.dx;
          o["dy"] = body.dy;
          if (body.dt) o["dt"] = *body.dt;
          if (body.optical) o["profile"] = "optical";
        } else if constexpr (std::is_same_v<T, ScrollEvent>) {
          o["dx"] = body.dx;
          o["dy"] = body.dy;
          if (body.dt) o["dt"] = *body.dt;
          if (body.natural) o["natural"] = *body.natural;
        } else if constexpr (std::is_same_v<T, ClickEvent>) {
          o["button"] = button_name(body.button);
        } else if constexpr (std::is_same_v<T, ButtonEvent>) {
          o["button"] = button_name(body.button);
          o["active"] = body.active;
        } else if constexpr (std::is_same_v<T, SystemGestureEvent>) {
          o["gesture"] = gestures[static_cast<std::size_t>(body.gesture)];
        }
      },
      event.body);
  if (event.seq && event.kind() != EventKind::Reset) o["seq"] = *event.seq;
  return o;
}

}  // namespace trackpad
