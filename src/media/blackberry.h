// The flat media feed of older phones: the "blackberry.media.state" reply, which carries the
// lyric line to show now and the one after it, and the 96 by 96 PNG thumbnail of a cover.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/records.h"
#include "server/run_context.h"

namespace server {
struct RunContext;  // server/feature.h
}
namespace support {
class PictureGate;  // support/picture_gate.h
}

namespace media {

// Side of the thumbnail, in pixels.
inline constexpr std::uint32_t kBlackberryThumbnailSide = 96;

// {"type": "blackberry.media.state", "targetToken", "isPlaying", "title", "artist", "album",
// "artworkAssetId", "volumePercent", "lyric", "nextLyric"}: every key present, absent values
// null. "lyric" is the text of the last line starting at or before the position (an absent
// position counts as 0), "nextLyric" the text of the line after it; before the first line,
// "lyric" is null and "nextLyric" is the first line's text.
nlohmann::json blackberry_media_state(const server::MusicState& music, const server::LyricsState& lyrics,
                                      std::string_view token);

// The "blackberry.media.get" row: the reply for the sender, built under the state lock from the
// music and lyrics parts and broadcast after it is released (its "targetToken" delivers it to
// the sender alone).
boost::asio::awaitable<void> blackberry_media_get(const server::RunContext& ctx, std::string_view token,
                                                  const nlohmann::json& message, bool via_cable);

// Blocking: the picture, whatever its format, scaled with Lanczos-3 to cover 96 by 96 with
// its aspect ratio kept, cropped at the centre (the odd pixel cut on the right or bottom) and
// encoded as PNG. None when the bytes are no picture, the picture is too large to decode
// (a side above 16,384 pixels or more than 40 million pixels), or encoding fails. The picture
// is decoded through `gate` when one is given (a large one waits for its turn there), in the
// channels it is stored with. Run it on the blocking pool.
std::optional<std::vector<std::uint8_t>> blackberry_artwork_thumbnail(std::span<const std::uint8_t> image,
                                                                      support::PictureGate* gate = nullptr);

}  // namespace media
