// The game-controller worker as the server sees it: a cheap-to-copy handle (shared_ptr) through
// which sessions and datagram lanes activate the virtual controller and feed it states. The
// game-controller feature offers one under this type through the service registry; it answers
// kWorkerUnavailable while the worker is not running.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

#include "support/result.h"

namespace gamepad {

// The answer while the controller worker is not running or cannot be reached (also when the
// game-controller feature is not part of the program).
inline constexpr std::string_view kWorkerUnavailable = "virtual controller worker is unavailable";

class GamepadInput {
 public:
  virtual ~GamepadInput() = default;

  // Blocking: asks the worker to give the virtual controller to `token` and waits at most 6
  // seconds. Errors: "virtual controller did not become ready", "virtual controller worker is
  // unavailable".
  virtual support::Status activate(std::string_view token) = 0;

  // When `token` owns the controller: clears its ownership and latest state and queues a
  // deactivation so nothing stays pressed. Otherwise nothing; an unreachable worker is no error.
  virtual void deactivate(std::string_view token) = 0;

  // One "gamepad.state" message from `token`; stored and the worker woken only when the token
  // owns the controller and "seq" is newer. Errors: "virtual controller worker is unavailable"
  // and the message of a field that does not read.
  virtual support::Status handle(const nlohmann::json& message, std::string_view token) = 0;
};

using GamepadInputHandle = std::shared_ptr<GamepadInput>;

}  // namespace gamepad
