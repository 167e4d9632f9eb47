// /proc/stat, /proc/meminfo and /proc/net/dev text, arbitrary: the readers never fail, busy
// time never exceeds the total, used memory never exceeds the total, interface names are
// non-empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/system_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = platform::parse_proc_stat(text); t && t->busy > t->total) std::abort();
  if (auto m = platform::parse_meminfo(text); m && m->used_bytes > m->total_bytes) std::abort();
  for (const auto& i : platform::parse_net_dev(text))
    if (i.name.empty()) std::abort();
  return 0;
}
