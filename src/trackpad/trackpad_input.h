// The trackpad worker as the server sees it: a cheap-to-copy handle (shared_ptr) through which
// sessions, routes and datagram lanes queue trackpad events; and what the trackpad feature
// offers the transports that carry trackpad input (the UDP lanes, the HTTP trackpad route)
// through the service registry.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "support/result.h"
#include "trackpad/event.h"

namespace server {
struct CompanionState;  // server/state.h
}

namespace trackpad {

// The answer to a trackpad event while the trackpad worker is not running (also when the
// trackpad feature is not part of the program).
inline constexpr std::string_view kWorkerNotRunning = "trackpad worker unavailable: the trackpad worker is not running";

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

// The trackpad feature's service: trackpad mode per device and the hand-on to its worker.
// handle() and handle_event() answer kWorkerNotRunning while the worker is not running.
// Input activity (server::InputActivity) is a service of the same feature. Every operation
// may be called from many tasks and threads at once.
class TrackpadService : public TrackpadInput {
 public:
  // "trackpad.mode" of the device holding `token`. Active: the device joins trackpad mode
  // (once) and input turns hot. Inactive: its trackpad stream is released, it leaves trackpad
  // mode, the hot deadline is cleared when no device is left in trackpad mode, and a device
  // that was in trackpad mode gets a "state.snapshot" with "targetToken".
  virtual void set_mode(const server::CompanionState& state, std::string_view token, bool active) = 0;
  // True while the device holding `token` is in trackpad mode.
  virtual bool in_mode(std::string_view token) const = 0;
};

}  // namespace trackpad
