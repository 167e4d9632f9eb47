// Facts about the application bundle the program runs from, and opening addresses through
// the workspace, as the simulated Mac offers them.
//
// Simulated state keys: "appPath" (the application's path; default the folder of this
// executable), "cameraExtensionBundled" (whether the camera extension ships inside the
// bundle; default false), "cameraExtensionInfo" ({"CFBundleVersion", "CFBundleShortVersionString"}
// of that extension; default none), "bundleSignatureValid" (whether the bundle's code
// signature holds; default true), "executablePath" (the running executable's path; default the
// real one), "readOnlyVolume" (whether the executable lies on a read-only volume; default: the
// file system is asked).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace platform::bundle {

std::filesystem::path app_path();
// The folder of the running executable.
std::filesystem::path executable_dir();
// The running executable's path; the error is the system's text.
support::Result<std::filesystem::path> executable_path();
// Whether `path` lies on a volume mounted read-only (a disk image): statvfs, or the state key
// "readOnlyVolume". False when the file system cannot be asked.
bool on_read_only_volume(const std::filesystem::path& path);
// Whether the application bundle's code signature is intact, so that resources it ships can
// be trusted (with administrator rights, too).
bool signature_valid();
bool camera_extension_bundled();
// A key of the bundled camera extension's information, when it has it.
std::optional<std::string> camera_extension_info(const std::string& key);

}  // namespace platform::bundle

namespace platform::workspace {

// Opens an address ("workspace.open_url", journaled with its "url"). The simulated exit
// status is the state key "openUrlStatus" (default 0); a failure injected for
// "workspace.open_url" means the opener could not start, its sentence the reason.
support::Result<int> open_url(const std::string& url);

}  // namespace platform::workspace
