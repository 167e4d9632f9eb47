// The two privacy permissions the application asks for (Accessibility, Screen Recording), their
// System Settings panes, the repair of a stale Accessibility entry, and launch at login as an
// XDG autostart entry.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace desktop {

inline constexpr std::string_view kAccessibilitySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kScreenCaptureSettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// The application identifier: the identifier prefix (build setting ORBALUNE_APP_ID_PREFIX)
// followed by ".desktop".
std::string bundle_identifier();

// Non-empty, at least one ".", only ASCII letters, digits, "-" and ".".
bool valid_bundle_identifier(std::string_view id);

// Starts "open" with the Accessibility pane: "could not open Accessibility settings: ...".
support::Status open_accessibility_settings();
// Starts "open" with the Screen Recording pane: "could not open Screen Recording settings: ...".
support::Status open_screen_capture_settings();

// Runs "/usr/bin/tccutil reset Accessibility {id}" (at most 2 s): "invalid Orbalune bundle
// identifier" (nothing runs), "could not reset Orbalune Accessibility access: {error}" (it could
// not start), "macOS could not reset Orbalune Accessibility access[: {trimmed stderr}]".
support::Status reset_accessibility(std::string_view bundle_id);

inline constexpr auto kTccutilLimit = std::chrono::seconds(2);

// ---- Launch at login ------------------------------------------------------------------------

// $XDG_CONFIG_HOME/autostart/{bundle identifier}.desktop, with $HOME/.config standing for an
// unset or empty XDG_CONFIG_HOME; an error when neither is set.
support::Result<std::filesystem::path> autostart_entry_path();

// The Exec value of a desktop entry for `program`: the path in double quotes, with '"', '`', '$'
// and '\' escaped for the quoting and the backslashes escaped again for the file, and '%' as
// "%%". An error for a relative path or one holding a control character.
support::Result<std::string> autostart_exec(const std::filesystem::path& program);

// The entry's text.
support::Result<std::string> autostart_entry(const std::filesystem::path& program);

// Whether the entry exists: "could not read startup setting: ..." when that cannot be told.
support::Result<bool> autostart_enabled();
// Writes the entry (through a temporary file and a rename) for the running executable, or
// removes it (a missing one is success): "could not update startup setting: ...".
support::Status set_autostart(bool enabled);

}  // namespace desktop
