// The first frame of a connection: a Hello or not; a Hello is answered by an Identify that
// carries "authentication" exactly when OBS asked for it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "obs/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hello = obs::read_hello(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hello) return 0;
  auto identify = nlohmann::json::parse(obs::identify_message(*hello, std::string("pw")), nullptr, false);
  if (!identify.is_object() || identify["op"] != 1 || identify["d"]["rpcVersion"] != 1 ||
      identify["d"]["eventSubscriptions"] != 205)
    std::abort();
  if (identify["d"].contains("authentication") != hello->authentication.has_value()) std::abort();
  return 0;
}
