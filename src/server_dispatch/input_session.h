// The end of a token's input session, the program's input activity as seen from a bundle, and
// the folding of pointer messages of linked computers that have already arrived.
//
// Every operation may be called from many tasks and threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server/state.h"

namespace server {

// At most this many further frames are folded into one pointer message.
inline constexpr std::size_t kPointerFoldLimit = 128;

// Input activity through the program's server::InputActivity service (the trackpad feature
// offers it): marks input hot for the next kInputHotWindow, and tells whether it is. Without
// the service nothing is marked and input is never hot.
void mark_trackpad_activity(const CompanionState& state);
bool is_trackpad_input_hot(const CompanionState& state);

// Tears down the token's input session: the features let go of what the device holds (its
// camera and camera audio, game controller, trackpad mode, second-screen display), then its
// binary channel closes (receivers then see it closed).
void end_input_session(const CompanionState& state, std::string_view token);

// The pointer rules of linked computers, through the features (false while no feature has
// them).
bool is_computer_pointer_message(const CompanionState& state, std::string_view text);
bool same_computer_pointer_route(const CompanionState& state, std::string_view a, std::string_view b);

// ---- Folding pointer messages of linked computers ----

// What polling a connection's frame stream without waiting gives.
struct FramePending {};      // nothing has arrived yet
struct FrameStreamEnded {};  // the stream has ended; the next read meets the end
template <class Frame>
using PolledFrame = std::variant<FramePending, FrameStreamEnded, Frame>;

template <class Frame>
struct FoldedFrames {
  Frame frame;                // handle this one now
  std::optional<Frame> next;  // and then this one, before reading the stream again
};

// Folds pointer messages of one route that have already arrived behind `first` into the
// newest of them. `text_of(frame)` gives a pointer to a text frame's text, or null for any
// other frame (binary, ping, close, read error). `poll_ready()` takes the next frame that has
// already arrived, never waiting. Of a run of same-route pointer messages only the newest is
// returned; the first frame that ends the run comes back as `next`, so nothing else is lost
// and the order stays. At most kPointerFoldLimit frames are taken.
template <class Frame, class TextOf, class PollReady>
FoldedFrames<Frame> coalesce_ready_computer_pointer(const CompanionState& state, Frame first, TextOf text_of,
                                                    PollReady poll_ready) {
  const std::string* current = text_of(first);
  if (current == nullptr || !is_computer_pointer_message(state, *current)) return {std::move(first), std::nullopt};
  Frame frame = std::move(first);
  for (std::size_t taken = 0; taken < kPointerFoldLimit; ++taken) {
    PolledFrame<Frame> polled = poll_ready();
    if (!std::holds_alternative<Frame>(polled)) break;  // nothing ready, or the stream ended
    Frame& candidate = std::get<Frame>(polled);
    const std::string* text = text_of(candidate);
    if (text == nullptr || !same_computer_pointer_route(state, *text_of(frame), *text)) {
      return {std::move(frame), std::optional<Frame>(std::move(candidate))};
    }
    frame = std::move(candidate);
  }
  return {std::move(frame), std::nullopt};
}

}  // namespace server
