// Synced lyrics: LRC text parsed into timed lines, the local lookup of LRC files when a track
// starts, and the online lookup at the synced-lyrics web service with its cache.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/http_fetch.h"
#include "media/media_state.h"
#include "server/model.h"
#include "server/state.h"

namespace media {

// One pending online lookup; the texts are trimmed and not empty.
struct LyricsFetchRequest {
  std::optional<std::uint64_t> duration_ms;
  std::string key;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;

  bool operator==(const LyricsFetchRequest&) const = default;
};

// The reply of the synced-lyrics service; other keys are ignored.
struct LrclibLyrics {
  std::optional<std::string> synced_lyrics;
  std::optional<bool> instrumental;
};

// Every character other than an ASCII letter, digit, space, "-", "." or "_" becomes a space;
// then white space runs collapse to single spaces and the ends are trimmed.
std::string safe_lyric_name(std::string_view text);

// "artist|album|title|seconds" from the safe names in lower case (absent parts empty, an
// absent duration 0, the seconds truncated); none when the safe title is empty.
std::optional<std::string> lyric_lookup_key(std::string_view title, const std::optional<std::string>& artist,
                                            const std::optional<std::string>& album,
                                            std::optional<std::uint64_t> duration_ms);

// The candidate file names inside one lyrics directory, in search order: "artist - title.lrc",
// "artist/album/title.lrc", "title.lrc". A name whose artist or album part is made of dots
// only, or whose folder part is empty, is left out, so no name leaves its directory.
std::vector<std::string> lyric_candidate_names(std::string_view title, const std::optional<std::string>& artist,
                                               const std::optional<std::string>& album);

// The lyrics directories: "lyrics" in the configuration directory, then "lyrics" in the
// current directory (each skipped when unknown).
std::vector<std::filesystem::path> lyrics_directories();

// Every candidate name in every directory, directory-major.
std::vector<std::filesystem::path> lyric_candidate_paths(std::string_view title,
                                                         const std::optional<std::string>& artist,
                                                         const std::optional<std::string>& album,
                                                         const std::vector<std::filesystem::path>& directories);
std::vector<std::filesystem::path> lyric_candidate_paths(std::string_view title,
                                                         const std::optional<std::string>& artist,
                                                         const std::optional<std::string>& album);

// Adds `piece` with its white space collapsed to `pieces`, unless that leaves it empty.
void push_enhanced_text(std::vector<std::string>& pieces, std::string_view piece);

// Timed lines sorted by start, with ends; none when the text has no timed line with text.
std::optional<std::vector<server::LyricLine>> parse_lrc(std::string_view text);

// The lyrics of a track that has just started, from the first candidate file that parses:
// "available" with the file's path as source; "loading" when none does; "not_found" without a
// title, or with one that has no ASCII letter or digit (no lookup can be made for it). Reads
// files: never called with the state lock held. A candidate that is not a regular file is
// skipped unread.
server::LyricsState local_lyrics(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                                 const std::optional<std::string>& album,
                                 const std::vector<std::filesystem::path>& directories);
server::LyricsState local_lyrics(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                                 const std::optional<std::string>& album);

// After a fold, with the state lock and the memory's lock held: the online lookup to start, if
// any. Records its key as the last lyrics lookup key, so one track (and duration in whole
// seconds) is looked up once.
std::optional<LyricsFetchRequest> next_lyrics_fetch_request(const server::Model& model, MusicMemory& memory);

// base + "/api/get?track_name=...&artist_name=...&album_name=...&duration=..." (form-encoded,
// the duration in seconds rounded).
std::string lyrics_request_url(std::string_view base, const LyricsFetchRequest& request);

// The service's JSON reply; none when it is not a JSON object or a known key has the wrong type.
std::optional<LrclibLyrics> read_lrclib_reply(std::string_view body);

// What one reply of the service means: the lines on 2xx with synced lyrics, "not_found"
// otherwise (a status other than 404 outside 2xx is logged). Lines found are cached.
server::LyricsState lyrics_from_reply(const LyricsFetchRequest& request, const HttpReply& reply);

// Writes the LRC text to "lyrics/<artist> - <title>.lrc" (or "<title>.lrc") in the
// configuration directory; nothing without one. A failed write is logged.
void cache_synced_lyrics(const LyricsFetchRequest& request, std::string_view text);

// The online lookup: request, reading and caching; "not_found" on any failure.
boost::asio::awaitable<server::LyricsState> fetch_lrclib_lyrics(const MediaServices& services,
                                                                LyricsFetchRequest request);

// Stores a lookup's outcome when its key is still the current track's, and pushes the lyrics
// part when that changed. True when stored.
bool apply_lyrics_result(const server::CompanionState& state, const LyricsFetchRequest& request,
                         server::LyricsState lyrics);

// Starts the lookup as a detached task of the runtime and returns at once.
void schedule_lyrics_fetch(const server::CompanionState& state, const MediaServices& services,
                           LyricsFetchRequest request);

// The text in double quotes with escapes, as titles and paths are written in log lines.
std::string debug_quoted(std::string_view text);

}  // namespace media
