#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "obs/obs.h"
#include "server/config.h"
#include "support/json.h"
#include "support/private_file.h"

namespace obs {

using support::json;
using support::ordered_json;

ObsConfig parse_config(std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  const json& object = *parsed;
  ObsConfig config;
  if (auto host = object.find("host"); host != object.end()) {
    if (!host->is_string()) return {};
    config.host = host->get<std::string>();
  }
  if (auto port = object.find("port"); port != object.end()) {
    // A whole number from 0 to 65535; 4455.0, -1 or 70000 make the whole record the defaults.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) return {};
    config.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  if (auto password = object.find("password"); password != object.end() && !password->is_null()) {
    if (!password->is_string()) return {};
    config.password = password->get<std::string>();
  }
  return config;
}

ObsConfig load_config() {
  auto dir = server::config_dir();
  if (!dir) return {};
  auto text = support::read_file(*dir / kConfigFile);
  if (!text) return {};
  return parse_config(*text);
}

std::string serialize_config(const ObsConfig& config) {
  ordered_json out = ordered_json::object();
  out["host"] = config.host;
  out["port"] = config.port;
  if (config.password) out["password"] = *config.password;
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

support::Status save_config(const ObsConfig& config) {
  auto dir = server::config_dir();
  if (!dir) return support::fail("Failed to determine config directory");
  std::error_code ignored;
  std::filesystem::create_directories(*dir, ignored);
  std::string text;
  try {
    text = serialize_config(config);
  } catch (const std::exception& e) {
    return support::fail(std::string("Failed to serialize OBS config: ") + e.what());
  }
  auto written = support::write_private_file(*dir / kConfigFile, std::string_view(text));
  if (!written) return support::fail("Failed to write OBS config: " + written.error());
  return {};
}

ordered_json get_config_response() {
  const ObsConfig config = load_config();
  ordered_json out = ordered_json::object();
  out["host"] = config.host;
  out["port"] = config.port;
  out["hasPassword"] = config.password.has_value() && !config.password->empty();
  if (config.password) out["password"] = *config.password;
  return out;
}

}  // namespace obs
