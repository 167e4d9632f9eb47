// deck-profiles.json, arbitrary: it is read strictly, decoded and checked, or refused with a
// sentence; an adopted configuration written back reads as the same configuration.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deck/deck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = deck::read_deck_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    if (config.error().empty()) std::abort();
    return 0;
  }
  auto text = deck::encode_deck_file(*config);
  if (!text) std::abort();  // the strict reader only lets valid UTF-8 through
  auto again = deck::read_deck_file(*text);
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
