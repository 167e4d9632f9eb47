// A device's capture settings as text. Settings that read must survive being written and read
// again unchanged, and must offer the selection they name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "virtual_camera/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = virtual_camera::read_capture_settings(text);
  if (!settings) return 0;
  const auto written = virtual_camera::to_ordered_json(*settings).dump();
  auto again = virtual_camera::read_capture_settings(written);
  if (!again || !(*again == *settings)) std::abort();
  if (!settings->supports_selection(settings->position, settings->width, settings->height, settings->fps,
                                    settings->lens_id))
    std::abort();
  return 0;
}
