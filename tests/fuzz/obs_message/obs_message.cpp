// A text frame from OBS on an identified connection: it changes the shared state, asks for the
// next step of a source toggle, or does nothing; never both, and what goes out is a request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "obs/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = obs::handle_obs_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (out.change && out.reply) std::abort();
  if (out.reply) {
    auto sent = nlohmann::json::parse(*out.reply, nullptr, false);
    if (!sent.is_object() || sent["op"] != 6) std::abort();
    const auto& type = sent["d"]["requestType"];
    if (type != "GetSceneItemEnabled" && type != "SetSceneItemEnabled") std::abort();
    if (!sent["d"]["requestData"]["sceneItemId"].is_number_integer()) std::abort();
  }
  return 0;
}
