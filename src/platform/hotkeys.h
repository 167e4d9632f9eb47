// The system's symbolic hot keys (Carbon's symbolic hot-key mode), as the simulated Mac
// offers it.
//
// push_mode journals {"api":"hotkeys.push_mode","mode"} and answers the token that restores
// the previous mode; pop_mode journals {"api":"hotkeys.pop_mode","token"}.
//
// Failures by api name: "hotkeys.push_mode" (no token, nothing journaled).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::hotkeys {

inline constexpr std::string_view kAllDisabled = "all_disabled";

std::optional<std::uint64_t> push_mode(std::string_view mode);
void pop_mode(std::uint64_t token);

}  // namespace platform::hotkeys
