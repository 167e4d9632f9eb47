// A reply body of the synced-lyrics service, arbitrary: read without crashing; a body that is
// not a JSON object is refused; the synced text, when there is one, parses as LRC.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/lyrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = media::read_lrclib_reply(body);
  if (!reply) return 0;
  if (body.find('{') == std::string_view::npos) std::abort();
  if (reply->synced_lyrics) (void)media::parse_lrc(*reply->synced_lyrics);
  return 0;
}
