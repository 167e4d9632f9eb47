// A cover picture, arbitrary bytes: it becomes a 96 x 96 PNG thumbnail or none.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/blackberry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto png = media::blackberry_artwork_thumbnail(std::span<const std::uint8_t>(data, size));
  if (!png) return 0;
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png->size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png->begin())) std::abort();
  // The header declares 96 x 96.
  static constexpr std::uint8_t kSize[] = {0, 0, 0, 96, 0, 0, 0, 96};
  if (!std::equal(std::begin(kSize), std::end(kSize), png->begin() + 16)) std::abort();
  return 0;
}
