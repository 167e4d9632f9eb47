// Picking an application for an "open_app" deck button: the system's application chooser,
// then the chosen bundle's display name and its icon as a PNG picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace deck_actions {

inline constexpr std::string_view kApplicationChooserPrompt = "Choose an application for this Orbalune button";

struct ApplicationSelection {
  std::string path;          // as the chooser reports it, usually ending in "/"
  std::string display_name;  // the bundle's file name without its extension, or "Application"
  std::optional<std::vector<std::uint8_t>> icon_png;
};

// Blocking (the chooser waits for the user; callers run it on the blocking pool). None when
// the user cancelled or the chooser reported an empty path. Errors: "could not open the
// application chooser: ..." and "application chooser failed: ...". Nothing about the icon
// fails the choice: it is then simply absent.
support::Result<std::optional<ApplicationSelection>> choose_application();

// The last component of the path without its extension (a trailing "/" ignored), or
// "Application" when that is empty, white space only or not UTF-8.
std::string application_display_name(std::string_view path);

// The bundle's icon file: Contents/Resources/ and the Info.plist's CFBundleIconFile (".icns"
// added when it has no extension), else the first ".icns" file there by name; none when that
// is not a regular file.
std::optional<std::filesystem::path> application_icon_file(const std::filesystem::path& bundle);

// The largest image of an .icns file encoded as PNG; none when it cannot be read.
std::optional<std::vector<std::uint8_t>> icns_to_png(const std::filesystem::path& icns);

}  // namespace deck_actions
