// Running applications and AppleScript (NSAppleScript), as the simulated Mac offers them.
//
// State key "runningApplications" (seed): [{"bundleId", "scriptResult" (text; null means the
// script fails), "delayMs" (how long a script takes)}]. An application not listed is not
// running.
//
// A run journals {"api":"applescript.run","bundleId","source"} on the thread that runs it,
// which is the main queue's (platform/dispatch.h) in the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::applescript {

// Whether an application with this bundle identifier runs.
bool is_running(std::string_view bundle_id);

// Compiles and executes `source` addressed to the application; the string value of the result,
// or none when the script fails. Blocks for the application's "delayMs".
std::optional<std::string> run(std::string_view bundle_id, std::string_view source);

}  // namespace platform::applescript
