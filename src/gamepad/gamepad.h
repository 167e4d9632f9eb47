// The game controller as a feature of the companion: it starts the controller worker when the
// state bundle is built, answers "gamepad.mode" and "gamepad.state", and takes the controller
// back from a device that goes away.
#pragma once

#include <functional>
#include <memory>

#include "gamepad/gamepad_input.h"
#include "server/feature.h"

namespace gamepad {

// Starts the controller worker; an error stops the program from starting.
using Starter = std::function<support::Result<GamepadInputHandle>()>;

// Without a starter the controller is not part of the program: no rows are registered, and
// the dispatcher answers its messages as unavailable.
std::shared_ptr<server::Feature> feature(Starter starter = {});

}  // namespace gamepad
