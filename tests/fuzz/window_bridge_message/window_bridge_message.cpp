// The message the window's page posts to the bridge: any text is read without a crash, and a
// message that is read has a command text and an object of arguments that survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/window_bridge.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::window_bridge::read_bridge_message;
  auto call = read_bridge_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  if (!call->args.is_object()) std::abort();
  nlohmann::json again_text = {{"cmd", call->cmd}, {"args", call->args}};
  auto again = read_bridge_message(support::dump_compact(again_text));
  if (!again || again->cmd != call->cmd || again->args != call->args) std::abort();
  return 0;
}
