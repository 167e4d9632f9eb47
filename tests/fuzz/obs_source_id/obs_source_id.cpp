// The rest of a "src_en_" request id: what splits into a scene and an item id is written back
// by the first step the same way, and that splits into the same pair.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "obs/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto split = obs::split_source_enabled_id(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!split) return 0;
  auto first = obs::command_request(obs::ToggleSource{split->first, "source"});
  if (!first) std::abort();
  const std::string id = nlohmann::json::parse(*first)["d"]["requestId"];
  nlohmann::json answer{{"op", 7}, {"d", {{"requestId", id}, {"responseData", {{"sceneItemId", split->second}}}}}};
  auto next = obs::handle_obs_message(answer.dump());
  if (!next.reply) std::abort();
  const std::string next_id = nlohmann::json::parse(*next.reply)["d"]["requestId"];
  if (!next_id.starts_with("src_en_")) std::abort();
  if (obs::split_source_enabled_id(std::string_view(next_id).substr(7)) != split) std::abort();
  return 0;
}
