// The trackpad worker as the server sees it: a cheap-to-copy handle (shared_ptr) through which
// sessions, routes and datagram lanes queue trackpad events.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "support/result.h"

namespace trackpad {

class TrackpadInput {
 public:
  virtual ~TrackpadInput() = default;

  // Reads `message` (one trackpad JSON object tagged by its "event" member) as a trackpad
  // event and queues it to the worker with `token` as its source. Errors:
  // "invalid trackpad event: {reason}" and "trackpad worker unavailable: {reason}".
  // Callers log a returned error and go on.
  virtual support::Status handle(const nlohmann::json& message, std::string_view token) = 0;

  // Queues a reset for `token`'s stream: its held button is released and its pending motion
  // and sequence window are cleared.
  virtual void release_stream(std::string_view token) = 0;
};

using TrackpadInputHandle = std::shared_ptr<TrackpadInput>;

}  // namespace trackpad
