// The music part of the application state: folding readings of what plays into the model,
// cover pictures as assets, the optimistic changes of commands that could not be sent, and the
// tasks that keep it current (the now-playing poller and the output-volume watcher).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "media/http_fetch.h"
#include "media/media.h"
#include "media/media_state.h"
#include "server/model.h"
#include "server/state.h"

namespace support {
class BlockingPool;
}

namespace media {

// "artwork-" and 16 lower-case hexadecimal digits of SipHash-1-3 (both keys zero) over the
// picture's byte count (64-bit little-endian) followed by its bytes.
std::string artwork_asset_id(std::span<const std::uint8_t> bytes);

// Stores the picture under its identifier unless an entry is there already (the first one
// stays); returns the identifier. Covers beyond the last 32 stored leave the asset map, unless
// the music state or a deck button shows them. With the state lock and the memory's lock held.
std::string store_artwork(server::Model& model, MusicMemory& memory, Artwork artwork);

// Whether the reading shows another track (title, artist or album) than the music state.
// With the state lock held.
bool starts_new_track(const server::Model& model, const NowPlaying& reading);

// Folds a reading into the music state and, when it starts a new track, sets the lyrics state
// to `new_track_lyrics`: what local_lyrics found for the reading, read by the caller before it
// took the lock (files are never read under it); unused on the same track. True when either
// part changed. With the state lock and the memory's lock held.
bool set_music(server::Model& model, MusicMemory& memory, NowPlaying reading, server::LyricsState new_track_lyrics);

// The optimistic change of a command that could not be sent: "previous" and "next" run the
// matching media action, "play_pause" toggles isPlaying. With the state lock held.
void handle_media(server::Model& model, std::string_view command);
// "media_next", "media_previous" (title and artist name the action) and "media_play_pause".
void handle_action(server::Model& model, std::string_view action);

enum class ApplyWhen {
  always,
  same_track,  // only while the model shows the reading's title, artist and album
};

// Applies a reading under the state lock (the LRC files of a new track are read without it),
// pushes the music and lyrics parts when they changed and starts the online lyrics lookup the
// fold asks for (none without `services`). True when the caller should look for larger artwork
// for this reading; the track is then remembered in `media`, so it is asked once per track.
bool apply_now_playing(const server::CompanionState& state, MediaState& media, const MediaServices* services,
                       NowPlaying reading, ApplyWhen when = ApplyWhen::always);
inline bool apply_now_playing(const server::CompanionState& state, MediaState& media, NowPlaying reading) {
  return apply_now_playing(state, media, nullptr, std::move(reading));
}

// Applies the reading and, when it asks for one, starts the artwork enhancement.
void apply_and_enhance(const server::CompanionState& state, const std::shared_ptr<MediaState>& media,
                       const MediaServices& services, NowPlaying reading);

// Reads now playing with the feature's reader and the output volume on the blocking pool; the
// unavailable reading when that job fails. The job keeps its own copies of both.
boost::asio::awaitable<NowPlaying> read_now_playing(support::BlockingPool& pool, std::shared_ptr<MediaState> media,
                                                    std::shared_ptr<const macos_volume::OutputVolume> volume);

// One tick of the now-playing poller: nothing while the pollers stand aside or no device
// listens (system_metrics::devices_listen); otherwise read
// now playing, apply it, push what changed and start the lookups it asks for. True when it read.
boost::asio::awaitable<bool> now_playing_tick(const server::CompanionState& state,
                                              const std::shared_ptr<MediaState>& media, const MediaServices& services);

// Every 2 s, first tick at once: now_playing_tick.
boost::asio::awaitable<void> poll_now_playing(server::CompanionState state, std::shared_ptr<MediaState> media,
                                              MediaServices services);

// Copies each change of `volume` into the music state and pushes the music part.
boost::asio::awaitable<void> watch_output_volume(server::CompanionState state,
                                                 std::shared_ptr<const macos_volume::OutputVolume> volume);

}  // namespace media
