// What the fuzz targets that drive the dispatcher share: an empty configuration folder of
// their own and a bare state bundle with one paired device.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "server/state.h"

namespace fuzz_support {

// A new folder under TMPDIR (the fuzz runner gives each target a scratch folder of its own),
// exported as ORBALUNE_CONFIG_DIR; empty when it cannot be made.
inline std::filesystem::path make_config_dir(std::string_view name) {
  std::error_code ec;
  std::string pattern =
      (std::filesystem::temp_directory_path(ec) / ("orbalune-fuzz-" + std::string(name) + "-XXXXXX")).string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) return {};
  ::setenv("ORBALUNE_CONFIG_DIR", pattern.c_str(), 1);
  return pattern;
}

// A bare bundle in which `token` is paired (device "fuzz-1", an Android phone).
inline server::CompanionState paired_state(std::string_view token) {
  server::CompanionState s = server::make_bare_state(std::string(64, 'a'));
  auto model = s.lock_model();
  model->devices_by_token[std::string(token)] =
      server::Device{"fuzz-1", "Fuzz", "android", "2026-01-01T00:00:00.000Z", {}, {}, {}};
  return s;
}

}  // namespace fuzz_support
