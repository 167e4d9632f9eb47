// The game controller as a feature of the companion: it starts the controller worker when the
// state bundle is built, answers "gamepad.mode" and "gamepad.state", and takes the controller
// back from a device that goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "gamepad/gamepad_input.h"
#include "server/feature.h"

namespace gamepad {

struct GamepadOptions {
  // How long an activation waits for the worker's answer.
  std::chrono::milliseconds activation_limit{6000};
  // How long the worker waits for the helper's first line; a silent helper is then killed.
  std::chrono::milliseconds handshake_limit{6000};
  // How long one state line may take to be written to the helper.
  std::chrono::milliseconds write_limit{20};
  // How long a released helper may take to end at the end of its input before it is killed.
  std::chrono::milliseconds exit_grace{1000};
};

// Starts the worker thread "orbalune-gamepad", which starts the helper (keelhid --gamepad)
// for the first device that activates the controller. When the last copy of the handle goes,
// the thread ends, releasing the controller, and is joined. Fails only when the thread cannot
// be started: "could not start gamepad worker".
support::Result<GamepadInputHandle> start();
support::Result<GamepadInputHandle> start_with(GamepadOptions options);

// Starts the controller worker; an error stops the program from starting.
using Starter = std::function<support::Result<GamepadInputHandle>()>;

// The feature offers the controller as a GamepadInput service and keeps the worker in its own
// hold: dropping the hold lets go of the worker (whose thread is joined when the last handle
// goes). Without a starter (or with a null worker) the worker is not running: the rows and
// the service answer kWorkerUnavailable.
std::shared_ptr<server::Feature> feature(Starter starter = {});

}  // namespace gamepad
