// The simulated Mac's state and failure injection.
//
// State: a JSON object seeded from the file named by ORBALUNE_SIM_STATE (read on first use;
// a missing or unreadable file leaves the defaults, with one log line), that facilities read
// and update. Keys are owned by the facility that uses them ("computerName", "displays", ...).
//
// Failures: tests make any call fail by its api name ("cg.post", "hid.create", ...); the
// facility then returns the given error sentence instead of doing the work. A failure set
// with times = N fires N times; times = 0 fires until cleared. The seed file may also hold
// {"failures": {"api": "sentence"}} for black-box tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Value of a state key, or `fallback` when absent.
nlohmann::json sim_get(std::string_view key, nlohmann::json fallback = nullptr);
void sim_set(std::string_view key, nlohmann::json value);
// Replaces the whole state (tests), and forgets injected failures.
void sim_reset(nlohmann::json state = nlohmann::json::object());

// `after` calls pass before the failure starts firing (to fail the Nth of several calls).
// Counts sim_reset calls, so facilities can forget what they keep beside the state (such as
// how often a scripted program has run).
unsigned sim_generation();

// A number that changes whenever the value of `key` may have changed (it was set, or the state
// was loaded or reset), so a facility can keep a typed copy of a key and rebuild it only then.
std::uint64_t sim_version(std::string_view key);

void sim_fail(std::string_view api, std::string sentence, unsigned times = 0, unsigned after = 0);
void sim_clear_failures();
// The injected failure for `api`, consuming one of its counted uses.
std::optional<std::string> sim_failure(std::string_view api);

}  // namespace platform
