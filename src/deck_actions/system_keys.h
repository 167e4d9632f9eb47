// System keys (private to deck_actions).
#pragma once

#include <chrono>
#include <string_view>

namespace deck_actions {

// One of the fifteen "system_..." names, compared exactly.
bool is_system_key_name(std::string_view key);
// The replaceable pause of the system keys.
void pause_for(std::chrono::milliseconds duration);

}  // namespace deck_actions
