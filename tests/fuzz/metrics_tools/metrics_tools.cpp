// The output of the route, battery and temperature tools, arbitrary: the parsers never fail,
// a found interface is non-empty and trimmed, and tool temperatures lie in 1..130.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system_metrics/system_metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto i = system_metrics::parse_route_interface(text)) {
    if (i->empty() || i->front() == ' ' || i->back() == ' ') std::abort();
  }
  (void)system_metrics::parse_pmset(text);
  auto t = system_metrics::parse_smc(text);
  for (auto v : {t.cpu, t.gpu})
    if (v && !(*v >= 1.0f && *v <= 130.0f)) std::abort();
  return 0;
}
