// obs.json as it may be found on disk: always some settings, and the settings written back
// read as the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "obs/obs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const obs::ObsConfig config = obs::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (obs::parse_config(obs::serialize_config(config)) != config) std::abort();
  return 0;
}
