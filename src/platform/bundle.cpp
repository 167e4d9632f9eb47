#include "platform/bundle.h"

#include <sys/statvfs.h>

#include <system_error>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::bundle {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path app_path() {
  auto seeded = sim_get("appPath");
  if (seeded.is_string()) return seeded.get<std::string>();
  return executable_dir();
}

support::Result<std::filesystem::path> executable_path() {
  auto seeded = sim_get("executablePath");
  if (seeded.is_string()) return std::filesystem::path(seeded.get<std::string>());
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return support::fail(ec.message());
  return exe;
}

bool on_read_only_volume(const std::filesystem::path& path) {
  auto seeded = sim_get("readOnlyVolume");
  if (seeded.is_boolean()) return seeded.get<bool>();
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return false;
  return (info.f_flag & ST_RDONLY) != 0;
}

bool signature_valid() {
  auto v = sim_get("bundleSignatureValid");
  return !v.is_boolean() || v.get<bool>();
}

bool camera_extension_bundled() {
  auto v = sim_get("cameraExtensionBundled");
  return v.is_boolean() && v.get<bool>();
}

std::optional<std::string> camera_extension_info(const std::string& key) {
  auto info = sim_get("cameraExtensionInfo");
  if (!info.is_object()) return std::nullopt;
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace platform::bundle

namespace platform::workspace {

support::Result<int> open_url(const std::string& url) {
  journal("workspace.open_url", {{"url", url}});
  if (auto f = sim_failure("workspace.open_url")) return support::fail(*f);
  auto status = sim_get("openUrlStatus");
  return status.is_number_integer() ? status.get<int>() : 0;
}

}  // namespace platform::workspace
