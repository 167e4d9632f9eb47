// One request line of the simulated Mac's control socket: any bytes are answered without a
// crash, with one JSON object that says "ok" and, when refused, why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/sim.h"
#include "platform/sim_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto answer = platform::sim_control_answer(line);
  if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean()) std::abort();
  if (!answer["ok"].get<bool>() && !answer["error"].is_string()) std::abort();
  // Every line dumps as one line.
  if (answer.dump().find('\n') != std::string::npos) std::abort();
  // What a request set or made fail does not carry over to the next input.
  platform::sim_reset();
  return 0;
}
