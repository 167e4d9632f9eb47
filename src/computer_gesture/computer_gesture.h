// Native gestures (swipes between spaces, Mission Control and the like) forwarded between linked
// computers: recognising a gesture event and its phase, choosing the computer a gesture sequence
// goes to, the "computer.gesture" message both ways, replaying a received gesture on this Mac,
// and ending a peer's gesture when it lets go. Also the own-event marker that every event this
// program synthesizes from a linked computer's input carries, so the capture's taps let it pass.
//
// The private accessor of an event's underlying HID event is not available on this build, so
// gestures are recognised by the event's own fields (type, fields 110 and 132).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cg.h"
#include "support/result.h"

namespace computer_gesture {

// ---- The own-event marker ----------------------------------------------------------------------

// The value in the source user-data field (integer field 42) of every event this program posts
// for a linked computer: replayed input, releases, gestures and the Escape that ends a gesture.
inline constexpr std::int64_t kOwnEventMarker = 0x4f72626c756e6521;  // "Orblune!"
inline constexpr std::uint32_t kSourceUserDataField = 42;

void mark_own_event(platform::cg::Event& event);
bool is_own_event(const platform::cg::Event& event);

// ---- Gesture events ----------------------------------------------------------------------------

inline constexpr std::uint32_t kGestureEventType = 29;  // a gesture
inline constexpr std::uint32_t kDockEventType = 30;     // a dock-control gesture (swipes)
inline constexpr std::uint32_t kHidTypeField = 110;     // the event's HID event type
inline constexpr std::uint32_t kPhaseField = 132;       // the gesture's phase bits
inline constexpr std::int64_t kHidDockSwipe = 23;
// Phase bits: 1 began and 2 changed (in progress), 4 ended and 8 cancelled (ending).
inline constexpr std::uint32_t kPhaseInProgress = 1 | 2;
inline constexpr std::uint32_t kPhaseEnding = 4 | 8;

// The most bytes a serialised gesture may have, and its base64 length.
inline constexpr std::size_t kMaxGestureBytes = 16384;
inline constexpr std::size_t kMaxGestureChars = 21848;

// Type 29 always; type 30 when its field 110 is 23; nothing else.
bool is_gesture(const platform::cg::Event& event);
// The phase bits (field 132).
std::uint32_t phase(const platform::cg::Event& event);

// The capture side's gesture sequence: the computer the current sequence goes to and whether
// an ending phase has been seen. The capture keeps it under its own lock.
class CaptureSequence {
 public:
  // The computer this event goes to, given the gesture-capable computer the pointer is on
  // (none: the pointer is home, or that computer cannot replay gestures); updates the sequence.
  // A type-30 event starts or continues the sequence toward `candidate`; a type-29 event
  // follows the sequence's target and ends the sequence after an ending phase. A change of
  // candidate clears the sequence first; no candidate clears it and answers none.
  std::optional<std::string> target(const platform::cg::Event& event, const std::optional<std::string>& candidate);

  // Forgets the sequence (the pointer came home).
  void clear();

  const std::optional<std::string>& current_target() const { return target_; }
  bool ending() const { return ending_; }

 private:
  std::optional<std::string> target_;
  bool ending_ = false;
};

// The message for a gesture event: {"type":"computer.gesture","eventType":29|30,"data":base64}.
// Errors: "Unsupported native gesture", "Could not encode native gesture", "Native gesture is
// too large".
support::Result<nlohmann::json> encode(const platform::cg::Event& event);

// The event a "computer.gesture" message carries. Errors, checked in this order: "Unsupported
// native gesture type" ("eventType" not the integer 29 or 30), "Invalid native gesture size"
// ("data" not a string of 1 to 21848 characters), "Invalid native gesture encoding" (not strict
// base64), "Invalid native gesture size" (not 1 to 16384 bytes), "Invalid native gesture data"
// (not an event), "Native gesture payload does not match its type" (another type, or no gesture).
support::Result<platform::cg::Event> decode(const nlohmann::json& message);

// The receive side: the peers whose replayed gesture is in progress on this Mac. One object per
// receiving side (the input services own it); thread-safe.
class GestureReplay {
 public:
  // Rebuilds the message's event (decode), places it at the current pointer location and time,
  // marks it and posts it at the session tap; tracks `peer`'s sequence. Errors: decode's, then
  // "CoreGraphics event state unavailable". A refused message posts nothing and changes nothing.
  support::Status receive(const nlohmann::json& message, std::string_view peer);

  // Ends `peer`'s replayed gesture: when one is in progress, posts a marked Escape press and
  // release at the session tap. Nothing for a peer without one.
  void release(std::string_view peer);

  // Whether `peer` has a replayed gesture in progress.
  bool active(std::string_view peer) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> active_;
};

// ---- Base64 ------------------------------------------------------------------------------------

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard base64 read strictly: whole four-character groups, padding only at the end, zero
// left-over bits; none for anything else. The output is exactly the encoded bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace computer_gesture
