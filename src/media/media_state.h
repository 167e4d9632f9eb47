// What the media feature keeps for itself beside the model: the system's now-playing reader and
// what the music part remembers between readings. One is made each time the feature attaches,
// shared by its rows and tasks, and goes with the program it was made for.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>

#include "media/media.h"
#include "server/state.h"

namespace media {

// What the music part remembers between readings. Read and changed together with the model's
// music, lyrics and assets: take the state lock first, then this one's lock.
struct MusicMemory {
  // The key of the last online lyrics lookup started ("artist|album|title|seconds"); one lookup
  // per track and duration.
  std::optional<std::string> last_lyrics_key;
  // The track (title, artist, album) a larger cover was last looked for; one search per track.
  std::optional<std::array<std::optional<std::string>, 3>> last_artwork_search;
  // Cover asset ids ("artwork-...") from the least to the most recently stored; the oldest
  // beyond the cap leave the asset map.
  std::deque<std::string> artwork_order;
};

struct MediaState {
  // `gate`: the program's picture gate, through which the reader decodes covers.
  explicit MediaState(std::shared_ptr<support::PictureGate> gate = nullptr) : reader(std::move(gate)) {}

  NowPlayingReader reader;
  server::Locked<MusicMemory> memory;
};

}  // namespace media
