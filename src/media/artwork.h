// Larger covers: when the player's own picture is small, one search at the music search web
// service and a download of the larger picture it names.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/http_fetch.h"
#include "media/media.h"
#include "media/media_state.h"
#include "server/model.h"
#include "server/state.h"

namespace media {

// A cover of this many bytes or more is never replaced; a downloaded one needs at least
// kMinDownloadedArtwork bytes.
inline constexpr std::size_t kGoodArtworkBytes = 120000;
inline constexpr std::size_t kMinDownloadedArtwork = 8000;

// Whether a larger cover should be looked for this reading, against the model before the
// reading is folded in: an available reading whose cover (if any) is small, on a new track or
// on one whose stored cover is missing or small; never twice for the track of the last search.
// With the state lock and the memory's lock held.
bool should_enhance_artwork(const server::Model& model, const MusicMemory& memory, const NowPlaying& reading);

// The trimmed title, artist and album (those present), joined with spaces; none without a title.
std::optional<std::string> artwork_search_term(const NowPlaying& reading);

// "100x100bb", "60x60bb" and "30x30bb" become "1200x1200bb".
std::string high_res_artwork_url(std::string_view url);

// base + "/search?term=...&entity=song&media=music&limit=5".
std::string artwork_search_url(std::string_view base, std::string_view term);

// The artworkUrl100 of every result (absent or null: none); none when the reply is not an
// object with a "results" list of objects.
std::optional<std::vector<std::optional<std::string>>> read_search_reply(std::string_view body);

// The MIME type of a downloaded picture: the Content-Type when it is visible ASCII (tabs
// allowed), at least 6 characters and begins with "image/"; "image/jpeg" otherwise.
std::string artwork_mime(const std::optional<std::string>& content_type);

// Whether a downloaded picture may become a cover: its header, read without decoding, declares
// at most kMaxCoverPixels pixels. Bytes whose header the decoder does not know pass (they are
// served as they are and never decoded).
bool within_cover_cap(std::span<const std::uint8_t> picture);

// One picture: a 2xx reply with a body of at least kMinDownloadedArtwork bytes, within the
// cover cap.
boost::asio::awaitable<std::optional<Artwork>> download_artwork(const MediaServices& services, std::string url);

// The search and the walk over its results, stopping at the first accepted picture.
boost::asio::awaitable<std::optional<Artwork>> fetch_high_res_artwork(const MediaServices& services,
                                                                      std::string term);

// A larger cover for the reading, or none.
boost::asio::awaitable<std::optional<Artwork>> enhance_artwork(const MediaServices& services, NowPlaying reading);

// Starts the enhancement as a detached task and returns at once: it looks for a larger cover
// and applies the reading with it, unless the model has moved to another track meanwhile.
void schedule_artwork_enhancement(const server::CompanionState& state, std::shared_ptr<MediaState> media,
                                  const MediaServices& services, NowPlaying reading);

}  // namespace media
