// Time stamps in the UTC form YYYY-MM-DDTHH:MM:SS.mmmZ.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace support {

std::string format_timestamp(std::chrono::system_clock::time_point t);
std::string now_timestamp();  // format_timestamp(system_now())

// Parses the form above; also accepts RFC 3339 with other fractional precision (0 to 9
// digits) and a numeric offset, which it converts to UTC. nullopt when it is not a time.
std::optional<std::chrono::system_clock::time_point> parse_timestamp(std::string_view text);

// Time stamp without characters that are awkward in file names ("20261216T213851.123Z").
std::string file_timestamp(std::chrono::system_clock::time_point t);

}  // namespace support
