// The simulated Mac's journal: every effect a platform facility is asked for is recorded as
// one JSON object {"api":"<facility>.<call>", ...fields}. Tests read it in memory; when
// ORBALUNE_PLATFORM_JOURNAL names a file, each entry is also appended there as one compact
// line, for black-box tests of the real binary.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Records one effect. `fields` must be an object (or null); "api" is set from `api`.
void journal(std::string_view api, nlohmann::json fields = nlohmann::json::object());

// Copy of the entries recorded since start or the last clear, in order (the newest 20,000).
std::vector<nlohmann::json> journal_entries();
// Entries whose "api" equals `api`.
std::vector<nlohmann::json> journal_entries(std::string_view api);
void journal_clear();

}  // namespace platform
