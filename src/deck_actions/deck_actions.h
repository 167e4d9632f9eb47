// Deck actions and the remote keyboard, as the server calls them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "support/result.h"

namespace deck_actions {

// One "keyboard.event" message: sends the input to the keyboard worker thread (started on first
// use). Errors: "remote keyboard worker unavailable: {reason}" or the message of a field that
// does not read.
support::Status handle_keyboard_event(const nlohmann::json& message);

// Blocking: runs one validated deck action (hotkey, application, web page, volume, media key
// or OBS request). Callers run it on the blocking pool.
support::Status execute_blocking(const nlohmann::json& action);

}  // namespace deck_actions
