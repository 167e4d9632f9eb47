#include "media/music.h"

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "macos_volume/macos_volume.h"
#include "media/artwork.h"
#include "media/lyrics.h"
#include "support/async_wait.h"
#include "support/pool_job.h"
#include "support/interval.h"
#include "system_metrics/system_metrics.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using support::json;

constexpr auto kNowPlayingPeriod = 2s;
constexpr std::size_t kMaxStoredCovers = 32;
constexpr std::string_view kArtworkPrefix = "artwork-";

// SipHash-1-3 with both keys zero.
class SipHash13 {
 public:
  void write(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      tail_ |= std::uint64_t{b} << (8 * ntail_);
      ++length_;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    const std::uint64_t b = (length_ << 56) | tail_;
    compress(b);
    v2_ ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
  int ntail_ = 0;
};

bool same_track(const server::MusicState& music, const NowPlaying& reading) {
  return music.title == reading.title && music.artist == reading.artist && music.album == reading.album;
}

bool used_by_deck(const server::Model& model, std::string_view id) {
  for (const auto& profile : model.app_state.profiles)
    for (const auto& page : profile.pages)
      for (const auto& button : page.buttons)
        if (button.icon_asset_id == id) return true;
  return false;
}

// Keeps the cover order current and drops the least recently stored covers beyond the cap;
// `current` (the cover being stored) and the one the music state shows stay, as does any
// picture a deck button names.
void note_stored_cover(server::Model& model, MusicMemory& memory, const std::string& current) {
  auto& order = memory.artwork_order;
  if (auto it = std::find(order.begin(), order.end(), current); it != order.end()) order.erase(it);
  order.push_back(current);
  auto candidate = order.begin();
  while (order.size() > kMaxStoredCovers && candidate != order.end()) {
    const std::string& id = *candidate;
    if (id == current || model.app_state.music.artwork_asset_id == id || used_by_deck(model, id)) {
      ++candidate;
      continue;
    }
    model.assets.erase(id);
    candidate = order.erase(candidate);
  }
}

}  // namespace

std::string artwork_asset_id(std::span<const std::uint8_t> bytes) {
  SipHash13 h;
  std::uint8_t length[8];
  const std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.write(length);
  h.write(bytes);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string("artwork-") + hex;
}

std::string store_artwork(server::Model& model, MusicMemory& memory, Artwork artwork) {
  std::string id = artwork_asset_id(artwork.data);
  if (!model.assets.contains(id)) {
    model.assets.emplace(id, server::Asset{std::make_shared<const std::vector<std::uint8_t>>(std::move(artwork.data)),
                                           std::move(artwork.mime)});
  }
  if (std::string_view(id).starts_with(kArtworkPrefix)) note_stored_cover(model, memory, id);
  return id;
}

bool starts_new_track(const server::Model& model, const NowPlaying& reading) {
  return !same_track(model.app_state.music, reading);
}

bool set_music(server::Model& model, MusicMemory& memory, NowPlaying reading, server::LyricsState new_track_lyrics) {
  server::AppState& app = model.app_state;
  std::optional<std::string> artwork_id;
  server::LyricsState lyrics = app.lyrics;
  if (!same_track(app.music, reading)) {
    memory.last_lyrics_key.reset();
    if (reading.artwork) artwork_id = store_artwork(model, memory, std::move(*reading.artwork));
    lyrics = std::move(new_track_lyrics);
  } else {
    artwork_id = app.music.artwork_asset_id;
    if (reading.artwork) {
      const server::Asset* current = nullptr;
      if (artwork_id) {
        if (auto it = model.assets.find(*artwork_id); it != model.assets.end()) current = &it->second;
      }
      // A stored picture at least as large as the new one stays.
      if (!artwork_id || !current || current->size() < reading.artwork->data.size())
        artwork_id = store_artwork(model, memory, std::move(*reading.artwork));
    }
  }
  server::MusicState music;
  music.is_available = reading.is_available;
  music.is_playing = reading.is_playing;
  music.title = std::move(reading.title);
  music.artist = std::move(reading.artist);
  music.album = std::move(reading.album);
  music.artwork_asset_id = std::move(artwork_id);
  music.duration_ms = reading.duration_ms;
  music.position_ms = reading.position_ms;
  music.volume_percent = reading.volume;
  music.source = std::move(reading.source);
  if (music == app.music && lyrics == app.lyrics) return false;
  app.music = std::move(music);
  app.lyrics = std::move(lyrics);
  return true;
}

void handle_action(server::Model& model, std::string_view action) {
  server::MusicState& music = model.app_state.music;
  if (action == "media_next") {
    music.title = "Next track";
    music.artist = "System media adapter";
  } else if (action == "media_previous") {
    music.title = "Previous track";
    music.artist = "System media adapter";
  } else if (action == "media_play_pause") {
    music.is_playing = !music.is_playing;
  }
}

void handle_media(server::Model& model, std::string_view command) {
  if (command == "previous") {
    handle_action(model, "media_previous");
  } else if (command == "next") {
    handle_action(model, "media_next");
  } else if (command == "play_pause") {
    model.app_state.music.is_playing = !model.app_state.music.is_playing;
  }
}

bool apply_now_playing(const server::CompanionState& state, MediaState& media, const MediaServices* services,
                       NowPlaying reading, ApplyWhen when) {
  bool changed = false;
  bool enhance = false;
  server::MusicState music;
  server::LyricsState lyrics;
  std::optional<LyricsFetchRequest> lookup;
  // The LRC files of a new track are read without the state lock: when the reading turns out
  // to start a new track, the lock is let go, the files are read, and the fold starts again
  // with their outcome (which belongs to the reading, whatever the model shows by then).
  std::optional<server::LyricsState> found;
  for (;;) {
    {
      auto model = state.lock_model();
      if (when == ApplyWhen::same_track && !same_track(model->app_state.music, reading)) return false;
      if (found || !starts_new_track(*model, reading)) {
        auto memory = media.memory.lock();
        enhance = should_enhance_artwork(*model, *memory, reading);
        if (enhance) memory->last_artwork_search = std::array{reading.title, reading.artist, reading.album};
        changed = set_music(*model, *memory, std::move(reading), found ? std::move(*found) : server::LyricsState{});
        music = model->app_state.music;
        lyrics = model->app_state.lyrics;
        if (services) lookup = next_lyrics_fetch_request(*model, *memory);
        break;
      }
    }
    found = local_lyrics(reading.title, reading.artist, reading.album);
  }
  if (changed) server::broadcast(state, server::state_patch_message(json{{"music", music}, {"lyrics", lyrics}}));
  if (lookup) schedule_lyrics_fetch(state, *services, std::move(*lookup));
  return enhance;
}

void apply_and_enhance(const server::CompanionState& state, const std::shared_ptr<MediaState>& media,
                       const MediaServices& services, NowPlaying reading) {
  NowPlaying kept = reading;
  if (apply_now_playing(state, *media, &services, std::move(reading)))
    schedule_artwork_enhancement(state, media, services, std::move(kept));
}

boost::asio::awaitable<NowPlaying> read_now_playing(support::BlockingPool& pool, std::shared_ptr<MediaState> media,
                                                    std::shared_ptr<const macos_volume::OutputVolume> volume) {
  // The job owns copies: a cancelled wait does not end a job that has started. (A named job:
  // GCC 12 destroys a capturing temporary argument of a co_awaited call twice.)
  auto work = [media, volume] { return read_now_playing_blocking(media->reader, *volume); };
  auto result = co_await support::await_pool_job(pool, std::move(work));
  if (!result) co_return NowPlaying::unavailable(*volume);
  co_return std::move(*result);
}

boost::asio::awaitable<bool> now_playing_tick(const server::CompanionState& state,
                                              const std::shared_ptr<MediaState>& media, const MediaServices& services) {
  if (system_metrics::pollers_stand_aside(state) || !system_metrics::devices_listen(state)) co_return false;
  NowPlaying reading = co_await read_now_playing(*services.blocking, media, services.volume);
  apply_and_enhance(state, media, services, std::move(reading));
  co_return true;
}

boost::asio::awaitable<void> poll_now_playing(server::CompanionState state, std::shared_ptr<MediaState> media,
                                              MediaServices services) {
  if (!services.executor) services.executor = co_await boost::asio::this_coro::executor;
  support::Interval interval(kNowPlayingPeriod);
  for (;;) {
    co_await interval.tick();
    co_await now_playing_tick(state, media, services);
  }
}

boost::asio::awaitable<void> watch_output_volume(server::CompanionState state,
                                                 std::shared_ptr<const macos_volume::OutputVolume> volume) {
  macos_volume::Receiver changes = volume->subscribe();
  for (;;) {
    const std::optional<std::uint8_t> volume = changes.borrow_and_update();
    std::optional<server::MusicState> music;
    {
      auto model = state.lock_model();
      if (model->app_state.music.volume_percent != volume) {
        model->app_state.music.volume_percent = volume;
        music = model->app_state.music;
      }
    }
    if (music) server::broadcast(state, server::state_patch_message(json{{"music", *music}}));
    co_await support::wait_ready(changes);
  }
}

}  // namespace media
