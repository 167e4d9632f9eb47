// The module's own helpers: reading fields of the JSON records with the record named in the
// error, and the store's shared insides.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer_control/computer_control.h"
#include "support/result.h"

namespace computer_control::detail {

// A required string member of `object`, for the record `record` ("struct PairingMetadata").
support::Result<std::string> string_field(const nlohmann::json& object, std::string_view key, std::string_view record);
// The body of an object record, or the reader's "expected a map" description.
support::Status expect_object(const nlohmann::json& value, std::string_view record);

struct StoreShared {
  std::optional<std::filesystem::path> path;
  mutable std::mutex links_mutex;
  std::vector<StoredComputerLink> links;
  mutable std::mutex error_mutex;
  std::optional<std::string> load_error;
};

}  // namespace computer_control::detail

namespace computer_control {
struct ComputerLinkStore::Shared : detail::StoreShared {};
}  // namespace computer_control
