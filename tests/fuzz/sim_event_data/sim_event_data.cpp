// The simulated Mac's event data (CGEventCreateFromData): any bytes are read without a crash,
// and bytes that are accepted are exactly what the event they make writes again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/cg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto event = platform::cg::event_create_from_data(bytes);
  if (!event) return 0;
  auto again = platform::cg::event_create_data(*event);
  if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) std::abort();
  return 0;
}
