// Writing files that hold secrets or registries: readable only by the owner (0600), through
// a temporary sibling that is synced and then renamed over the target, so a crash never
// leaves a torn file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support {

// The temporary sibling is the target with its extension replaced by a random UUID and
// ".tmp"; it is removed when anything fails. The parent folder must exist.
Status write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// Reads a whole file; the error sentence names the path and the reason.
Result<std::string> read_file(const std::filesystem::path& path);

// The bytes of a regular file of at most `max_bytes`; none on any failure. Opened without
// waiting, so a FIFO or device placed under the name cannot stall the caller.
std::optional<std::vector<std::uint8_t>> read_small_regular_file(const std::filesystem::path& path,
                                                                std::uintmax_t max_bytes);

// Moves a file the program could not use out of the way of the next write: renames it to the
// sibling "<name>.unreadable-<time stamp>" (with a random suffix when that exists) and makes
// it readable by the owner only. Answers the new path, or the system's text of the failure.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& path);

}  // namespace support
