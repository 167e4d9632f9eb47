// The trackpad event vocabulary: what a phone used as a trackpad sends, as read from its
// JSON form ({"event": kind, ...members}), and the item of the worker's queue.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/result.h"

namespace trackpad {

// As JSON: "left" / "right", or their position 0 / 1.
enum class PointerButton : std::uint8_t { Left = 0, Right = 1 };
// As JSON: "space_left" / "space_right", or 0 / 1.
enum class SystemGesture : std::uint8_t { SpaceLeft = 0, SpaceRight = 1 };

// In the order the kinds are listed in error texts; matches the alternatives of the variant.
enum class EventKind : std::uint8_t { Contact, Move, Scroll, Click, Button, SystemGesture, Reset };

struct ContactEvent {
  bool active = false;
  std::optional<std::uint8_t> fingers;
  double dx = 0;  // release velocity at the end of a contact
  double dy = 0;

  bool operator==(const ContactEvent&) const = default;
};

struct MoveEvent {
  double dx = 0;
  double dy = 0;
  std::optional<double> dt;
  bool optical = false;  // "profile": "optical"

  bool operator==(const MoveEvent&) const = default;
};

struct ScrollEvent {
  double dx = 0;
  double dy = 0;
  std::optional<double> dt;
  std::optional<bool> natural;

  bool operator==(const ScrollEvent&) const = default;
};

struct ClickEvent {
  PointerButton button = PointerButton::Left;

  bool operator==(const ClickEvent&) const = default;
};

struct ButtonEvent {
  PointerButton button = PointerButton::Left;
  bool active = false;

  bool operator==(const ButtonEvent&) const = default;
};

struct SystemGestureEvent {
  SystemGesture gesture = SystemGesture::SpaceLeft;

  bool operator==(const SystemGestureEvent&) const = default;
};

struct ResetEvent {
  bool operator==(const ResetEvent&) const = default;
};

struct TrackpadEvent {
  std::variant<ContactEvent, MoveEvent, ScrollEvent, ClickEvent, ButtonEvent, SystemGestureEvent, ResetEvent> body;
  std::optional<std::uint64_t> seq;  // never set on a reset

  EventKind kind() const { return static_cast<EventKind>(body.index()); }

  bool operator==(const TrackpadEvent&) const = default;
};

// An event with the identifier of the stream it belongs to (the sending device's token).
struct StreamTrackpadEvent {
  TrackpadEvent event;
  std::string source;
};

std::string_view kind_name(EventKind kind);
std::string_view button_name(PointerButton button);

// Reads one event. Members not used by the kind are ignored; an optional member that is null
// counts as absent. The error describes the problem and names the offending member or kind;
// callers put "invalid trackpad event: " in front.
support::Result<TrackpadEvent> read_trackpad_event(const nlohmann::json& value);

// The event's JSON form ({"event": kind, ...members}, absent members left out), which
// read_trackpad_event reads back into the same event. A reset has no sequence number there.
nlohmann::json trackpad_event_json(const TrackpadEvent& event);

}  // namespace trackpad
