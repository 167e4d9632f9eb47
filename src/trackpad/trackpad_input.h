// The trackpad worker as the server sees it: a cheap-to-copy handle (shared_ptr) through which
// sessions, routes and datagram lanes queue trackpad events.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "support/result.h"
#include "trackpad/event.h"

namespace trackpad {

class TrackpadInput;

// `input.handle()` with the event's JSON form (trackpad_event_json): what
// TrackpadInput::handle_event does unless an implementation queues the event itself.
support::Status handle_json_form(TrackpadInput& input, const TrackpadEvent& event, std::string_view token);

class TrackpadInput {
 public:
  virtual ~TrackpadInput() = default;

  // Reads `message` (one trackpad JSON object tagged by its "event" member) as a trackpad
  // event and queues it to the worker with `token` as its source. Errors:
  // "invalid trackpad event: {reason}" and "trackpad worker unavailable: {reason}".
  // Callers log a returned error and go on.
  virtual support::Status handle(const nlohmann::json& message, std::string_view token) = 0;

  // Queues an event already read, with `token` as its source: the same as handle() with the
  // event's JSON form (trackpad_event_json), without building it. A reset goes without its
  // sequence number, as its JSON form would. This default hands that JSON form to handle().
  virtual support::Status handle_event(TrackpadEvent event, std::string_view token) {
    return handle_json_form(*this, event, token);
  }

  // Queues a reset for `token`'s stream: its held button is released and its pending motion
  // and sequence window are cleared.
  virtual void release_stream(std::string_view token) = 0;
};

using TrackpadInputHandle = std::shared_ptr<TrackpadInput>;

}  // namespace trackpad
