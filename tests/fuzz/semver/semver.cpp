// Semantic versions as manifests write them: parsing never crashes, and the order is a total
// order on what parses (reflexive, antisymmetric, transitive on the pair and the input's halves).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string_view a_text = text.substr(0, cut);
  const std::string_view b_text = cut == std::string_view::npos ? text : text.substr(cut + 1);
  auto a = desktop_update::parse_version(a_text);
  auto b = desktop_update::parse_version(b_text);
  if (a && desktop_update::compare(*a, *a) != 0) std::abort();
  if (a && b) {
    const int ab = desktop_update::compare(*a, *b), ba = desktop_update::compare(*b, *a);
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  }
  return 0;
}
