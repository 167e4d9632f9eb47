// A player script's output, arbitrary: the reading is absent only for the empty text, an
// available one has a non-empty trimmed title, and an unavailable one carries nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = media::parse_snapshot(text);
  if (text.empty() != !r.has_value()) std::abort();
  if (!r) return 0;
  if (r->is_available) {
    if (!r->title || r->title->empty()) std::abort();
    if (r->title->front() == ' ' || r->title->back() == ' ') std::abort();
    if (r->artist && r->artist->empty()) std::abort();
  } else {
    if (r->is_playing || r->title || r->artist || r->album || r->duration_ms || r->position_ms) std::abort();
    if (r->source != "macos") std::abort();
  }
  if (r->artwork || r->volume) std::abort();
  return 0;
}
