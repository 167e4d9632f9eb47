// The message a later launch of the desktop mode hands to the running instance: whatever
// arrives on the instance socket is read without a crash, and what is read encodes back to a
// message that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto launch = desktop::decode_second_launch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!launch) return 0;
  auto again = desktop::decode_second_launch(desktop::encode_second_launch(*launch));
  if (!again || again->args != launch->args || again->cwd != launch->cwd) std::abort();
  return 0;
}
