// A reply body of the music search service, arbitrary: read without crashing; a body that is
// not a JSON object is refused; no rewritten address keeps a small size token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/artwork.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto urls = media::read_search_reply(body);
  if (!urls) return 0;
  if (body.find("results") == std::string_view::npos) std::abort();
  for (const auto& url : *urls) {
    if (!url) continue;
    const std::string big = media::high_res_artwork_url(*url);
    if (big.find("100x100bb") != std::string::npos || big.find("60x60bb") != std::string::npos ||
        big.find("30x30bb") != std::string::npos)
      std::abort();
  }
  return 0;
}
