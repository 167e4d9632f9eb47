// LRC text, arbitrary: the lines come out sorted by start, each with text, no line equal to the
// one before it, every end one before the next start (0 before a start of 0) and no end on the
// last line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/lyrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = media::parse_lrc(text);
  if (!lines) return 0;
  if (lines->empty() || lines->back().end_ms) std::abort();
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const auto& line = (*lines)[i];
    if (line.text.empty()) std::abort();
    if (i + 1 == lines->size()) break;
    const auto& next = (*lines)[i + 1];
    if (next.start_ms < line.start_ms) std::abort();
    if (next.start_ms == line.start_ms && next.text == line.text) std::abort();
    if (line.end_ms != (next.start_ms == 0 ? 0 : next.start_ms - 1)) std::abort();
  }
  return 0;
}
