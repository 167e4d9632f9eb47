// Reading what plays: the system's now-playing information first, the two players' scripts
// when that shows no title.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "macos_volume/macos_volume.h"
#include "media/media.h"
#include "platform/applescript.h"
#include "platform/dispatch.h"
#include "platform/nowplaying.h"
#include "support/clock.h"
#include "support/image.h"
#include "support/saturate.h"
#include "support/text.h"
#include "support/utf8.h"

namespace media {
namespace {

using namespace std::chrono_literals;

constexpr auto kReaderWindow = 700ms;
constexpr auto kReaderStep = 80ms;
constexpr auto kScriptWait = 1500ms;

using support::trim_ascii;

std::optional<std::string> trimmed_text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim_ascii(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// What a cover may be before it is decoded: the decoder's sides, and kMaxCoverPixels.
constexpr support::image::DecodeLimits kCoverLimits{.max_pixels = kMaxCoverPixels};

// The cover picture as PNG, in the channels it has; none when it cannot be decoded or encoded,
// or when its header declares more pixels than a cover may have (any player can publish a
// cover, and a small file can declare a huge picture).
std::optional<Artwork> cover_to_png(const std::vector<std::uint8_t>& image, support::PictureGate* gate) {
  auto decoded = support::image::decode_picture(image, kCoverLimits, gate, support::image::Channels::as_stored);
  if (!decoded) return std::nullopt;
  auto png = support::image::encode_png(decoded->view());
  if (!png) return std::nullopt;
  return Artwork{std::move(*png), "image/png"};
}

NowPlaying from_system_info(const platform::nowplaying::Info& info) {
  NowPlaying r;
  r.title = trimmed_text(info.title);
  r.artist = trimmed_text(info.artist);
  r.album = trimmed_text(info.album);
  if (info.duration) r.duration_ms = seconds_to_ms(*info.duration);
  const bool playing = info.playing.value_or(false);
  if (info.elapsed) {
    double p = *info.elapsed;
    if (playing) {
      const double rate = info.rate ? std::max(*info.rate, 0.0) : 1.0;
      if (rate > 0 && info.elapsed_at) {
        const double now = std::chrono::duration<double>(support::system_now().time_since_epoch()).count();
        p += rate * std::max(now - *info.elapsed_at, 0.0);
      }
    }
    r.position_ms = seconds_to_ms(p);
  }
  if (info.display_name) {
    r.source = *info.display_name;
  } else if (info.bundle_id) {
    r.source = *info.bundle_id;
  } else {
    r.source = "macos mediaremote";
  }
  r.is_playing = playing;
  r.is_available = true;
  return r;
}

std::optional<NowPlaying> read_player(std::string_view bundle_id) {
  auto text = run_media_script(bundle_id, player_script(bundle_id));
  if (!text) return std::nullopt;
  return parse_snapshot(*text);
}

// One script run, shared by the waiting caller and the main queue.
struct ScriptRequest {
  std::mutex mutex;
  std::condition_variable completion;
  std::string bundle_id;
  std::string source;
  std::optional<std::string> result;
  bool cancelled = false;
  bool done = false;
};

void run_request(const std::shared_ptr<ScriptRequest>& request) {
  {
    std::lock_guard lock(request->mutex);
    if (request->cancelled) return;
  }
  auto result = platform::applescript::run(request->bundle_id, request->source);
  std::lock_guard lock(request->mutex);
  if (request->cancelled) return;
  request->result = std::move(result);
  request->done = true;
  request->completion.notify_all();
}

}  // namespace

NowPlayingReader::NowPlayingReader(std::shared_ptr<support::PictureGate> gate) : gate_(std::move(gate)) {}

std::optional<Artwork> NowPlayingReader::cover_as_png(const std::vector<std::uint8_t>& image) {
  if (!last_cover_ || last_cover_->first != image) last_cover_.emplace(image, cover_to_png(image, gate_.get()));
  return last_cover_->second;
}

std::optional<NowPlaying> NowPlayingReader::read() {
  std::lock_guard lock(mutex_);
  if (!started_) started_ = platform::nowplaying::start().has_value();
  if (!*started_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kReaderWindow;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (auto info = platform::nowplaying::latest(); info && info->title && !trim_ascii(*info->title).empty()) {
      NowPlaying reading = from_system_info(*info);
      if (info->cover) reading.artwork = cover_as_png(*info->cover);
      return reading;
    }
    std::this_thread::sleep_for(kReaderStep);
  }
}

NowPlaying NowPlaying::unavailable(const macos_volume::OutputVolume& volume) {
  NowPlaying r;
  r.source = "macos";
  r.volume = volume.current();
  return r;
}

std::optional<std::uint64_t> seconds_to_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return support::round_to_u64(seconds * 1000.0);
}

std::optional<NowPlaying> parse_snapshot(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  auto line = [&](std::size_t i) { return i < lines.size() ? trim_ascii(lines[i]) : std::string_view(); };
  auto optional_text = [&](std::size_t i) -> std::optional<std::string> {
    auto t = line(i);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto seconds = [&](std::size_t i) -> std::optional<std::uint64_t> {
    const auto v = support::parse_decimal(line(i));
    if (!v) return std::nullopt;
    return seconds_to_ms(*v);
  };
  const std::string source(line(0));
  std::string state(line(1));
  for (char& c : state)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  NowPlaying r;
  r.title = optional_text(2);
  if (source == "none" || !r.title) {
    r = NowPlaying{};
    r.source = "macos";
    return r;
  }
  r.artist = optional_text(3);
  r.album = optional_text(4);
  r.duration_ms = seconds(5);
  r.position_ms = seconds(6);
  r.source = source;
  r.is_available = true;
  r.is_playing = state == "playing";
  return r;
}

std::string player_script(std::string_view bundle_id) {
  std::string app, var, tag;
  if (bundle_id == "com.spotify.client") {
    app = "Spotify", var = "spotifyRunning", tag = "spotify";
  } else if (bundle_id == "com.apple.Music") {
    app = "Music", var = "musicRunning", tag = "music";
  } else {
    return {};
  }
  return "set " + var + " to application \"" + app + "\" is running\n" +  //
         "if " + var + " then\n" +                                        //
         "  tell application \"" + app + "\"\n" +                         //
         "    set playerState to (player state as text)\n" +              //
         "    if playerState is not \"stopped\" then\n" +                 //
         "      set trackName to (name of current track as text)\n" +     //
         "      set trackArtist to (artist of current track as text)\n" + //
         "      set trackAlbum to (album of current track as text)\n" +   //
         "      set trackDuration to (duration of current track as text)\n" +
         "      set playerPosition to (player position as text)\n" +
         "      return \"" + tag +
         "\" & linefeed & playerState & linefeed & trackName & linefeed & trackArtist & linefeed & trackAlbum & "
         "linefeed & trackDuration & linefeed & playerPosition\n" +
         "    end if\n" +  //
         "  end tell\n" +  //
         "end if\n" +      //
         "return \"none\" & linefeed & \"stopped\" & linefeed & \"\" & linefeed & \"\" & linefeed & \"\"";
}

std::optional<std::string> run_media_script(std::string_view bundle_id, std::string_view script) {
  if (bundle_id.find('\0') != std::string_view::npos || script.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string id(bundle_id), text(script);
  char* answer = orbalune_media_script(id.c_str(), text.c_str());
  if (!answer) return std::nullopt;
  std::string result = support::utf8_lossy(answer);
  orbalune_media_script_free(answer);
  return result;
}

NowPlaying read_now_playing_blocking(NowPlayingReader& reader, const macos_volume::OutputVolume& volume) {
  std::optional<NowPlaying> reading = reader.read();
  if (!reading) {
    // A stopped first player does not hide the second one.
    for (const char* player : {"com.spotify.client", "com.apple.Music"}) {
      auto r = read_player(player);
      if (r && r->is_available) {
        reading = std::move(r);
        break;
      }
    }
  }
  if (!reading) return NowPlaying::unavailable(volume);
  reading->volume = volume.current();
  return *reading;
}

}  // namespace media

extern "C" char* orbalune_media_script(const char* bundle_id, const char* script) {
  if (!bundle_id || !script || !platform::applescript::is_running(bundle_id)) return nullptr;
  auto request = std::make_shared<media::ScriptRequest>();
  request->bundle_id = bundle_id;
  request->source = std::string("with timeout of 1 seconds\n") + script + "\nend timeout";
  auto& main_queue = platform::dispatch::main_queue();
  if (main_queue.on_queue()) {
    media::run_request(request);
  } else {
    main_queue.async([request] { media::run_request(request); });
  }
  std::unique_lock lock(request->mutex);
  if (!request->completion.wait_for(lock, media::kScriptWait, [&] { return request->done; })) {
    request->cancelled = true;
    return nullptr;
  }
  if (!request->result) return nullptr;
  return ::strdup(request->result->c_str());
}

extern "C" void orbalune_media_script_free(char* text) { std::free(text); }
