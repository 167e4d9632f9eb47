// Small helpers of the server module that many parts use: where the configuration lives, what
// this computer is called, time stamps relative to now, and this desktop's persistent id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// The configuration directory: ORBALUNE_CONFIG_DIR when set (unchanged, also when empty or
// relative), else "Library/Application Support/Brisquell" under HOME, else none. Nothing is
// created here; writers create the directory when they save.
std::optional<std::filesystem::path> config_dir();

// The computer name the system reports ("scutil --get ComputerName", trimmed; a trailing
// ".local" stays), else COMPUTERNAME, else HOSTNAME (each without any trailing ".local"), else
// "Orbalune Desktop". Runs a system query, so keep it off time-critical paths.
std::string hostname();
// The name this desktop shows to others; the same as hostname(), computed anew at every call.
std::string desktop_name();

// The current UTC time plus `seconds` as YYYY-MM-DDTHH:MM:SS.mmmZ; a clock before 1970 counts
// as 1970-01-01T00:00:00.000Z.
std::string iso_from_now(std::uint64_t seconds);

// This desktop's persistent id, read from the file "desktop-id" in the configuration directory
// at every call. A stored id is used when, trimmed, it is longer than 15 characters of ASCII
// letters, digits and "-"; otherwise a new id (32 lower-case hexadecimal digits) is written
// there (owner-only, atomically) and returned. Without a configuration directory every call
// returns a new id and stores nothing. Never fails; a failed write is logged.
std::string desktop_id();

inline constexpr const char* kDesktopIdFile = "desktop-id";
inline constexpr const char* kPairedDevicesFile = "paired-devices.json";
inline constexpr const char* kPrivacyFile = "privacy.json";

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);
// Whether `bytes` is valid UTF-8 as it stands (valid_utf8 would return it unchanged), without
// building a copy.
bool is_valid_utf8(std::string_view bytes);

}  // namespace server
