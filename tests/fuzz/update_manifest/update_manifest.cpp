// The release manifest as the product site serves it: evaluated for every channel and as the
// Linux manifest without a crash; what is accepted names versions that parse, in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using desktop_update::Channel;
  for (Channel c : {Channel::macos, Channel::linux, Channel::windows_standalone, Channel::windows_standalone_x86,
                    Channel::windows_store}) {
    auto status = desktop_update::evaluate_manifest("0.1.19", c, body);
    if (!status) continue;
    auto latest = desktop_update::parse_version(status->latest_version);
    auto minimum = desktop_update::parse_version(status->minimum_supported_version);
    if (!latest || !minimum || desktop_update::compare(*minimum, *latest) > 0) std::abort();
    if (status->published_at.empty() || status->published_at.size() > 64) std::abort();
  }
  (void)desktop_update::evaluate_linux_manifest("1.0.0-rc.1", body);
  return 0;
}
