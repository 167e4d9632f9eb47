// A button picture, arbitrary bytes: it becomes a 512 x 512 PNG or is refused with a sentence.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "deck/deck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto png = deck::normalize_icon(std::span<const std::uint8_t>(data, size));
  if (!png) {
    if (png.error().empty()) std::abort();
    return 0;
  }
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G'};
  if (png->size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png->begin())) std::abort();
  // The header declares 512 x 512.
  if ((*png)[18] != 2 || (*png)[19] != 0 || (*png)[22] != 2 || (*png)[23] != 0) std::abort();
  return 0;
}
