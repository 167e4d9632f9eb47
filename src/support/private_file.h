// Writing files that hold secrets or registries: readable only by the owner (0600), through
// a temporary sibling that is synced and then renamed over the target, so a crash never
// leaves a torn file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/result.h"

namespace support {

// The temporary sibling is the target with its extension replaced by a random UUID and
// ".tmp"; it is removed when anything fails. The parent folder must exist.
Status write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> data);
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// Reads a whole file; the error sentence names the path and the reason.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace support
