// The now-playing reader and media commands, as the server calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace platform::cg {
struct Event;  // platform/cg.h
}

namespace macos_volume {
class OutputVolume;  // macos_volume/macos_volume.h
}

namespace support {
class PictureGate;  // support/picture_gate.h
}

namespace media {

// What a cover may be: at most 4096 x 4096 pixels (about 16.8 million, in any shape whose sides
// stay within the decoder's 16,384). A phone shows a cover a few hundred pixels wide, and every
// pixel more costs four bytes each time the cover is decoded. A cover above it is not kept.
inline constexpr std::uint64_t kMaxCoverPixels = 4096ULL * 4096ULL;

// A cover picture: its bytes and content type.
struct Artwork {
  std::vector<std::uint8_t> data;
  std::string mime;

  bool operator==(const Artwork&) const = default;
};

// One reading of the current track.
struct NowPlaying {
  std::optional<std::string> title;   // trimmed, never empty when present
  std::optional<std::string> artist;  // trimmed, absent instead of empty
  std::optional<std::string> album;   // trimmed, absent instead of empty
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> position_ms;
  std::optional<Artwork> artwork;
  std::string source;
  std::optional<std::uint8_t> volume;  // output volume in percent, 0 to 100
  bool is_available = false;
  bool is_playing = false;

  // Source "macos", the current output volume when known, nothing playing, nothing else.
  static NowPlaying unavailable(const macos_volume::OutputVolume& volume);
};

// The system's now-playing reader: started at the first read; one that could not start reads
// nothing from then on. One belongs to a run of the media feature; reads take turns.
class NowPlayingReader {
 public:
  // Covers are decoded through `gate` when one is given (the program's picture gate).
  explicit NowPlayingReader(std::shared_ptr<support::PictureGate> gate = nullptr);
  NowPlayingReader(const NowPlayingReader&) = delete;
  NowPlayingReader& operator=(const NowPlayingReader&) = delete;

  // Blocking: the system's reading once it shows a title, polled for up to about 0.7 s; none
  // when it shows none in that time or the reader is not running. The cover becomes PNG;
  // the same cover as the last reading's is not converted again.
  std::optional<NowPlaying> read();

 private:
  std::optional<Artwork> cover_as_png(const std::vector<std::uint8_t>& image);

  std::mutex mutex_;
  std::optional<bool> started_;  // none before the first read
  std::shared_ptr<support::PictureGate> gate_;
  // The last cover the system showed and what it became.
  std::optional<std::pair<std::vector<std::uint8_t>, std::optional<Artwork>>> last_cover_;
};

// Blocking: reads what plays through `reader`, then the players' scripts when it shows no title
// (up to about 0.7 s, plus up to 1.5 s per player script), with the current output volume.
// Callers run it on the blocking pool.
NowPlaying read_now_playing_blocking(NowPlayingReader& reader, const macos_volume::OutputVolume& volume);

// Blocking: true when the command word ("play_pause", "next", "previous", "mute",
// "volume_up", "volume_down") reached the system's media control, a player or, for the
// three volume words, the output volume.
bool send_media_command_blocking(macos_volume::OutputVolume& volume, std::string_view command);

// One player script's output read as a reading: line 1 the source, 2 the state, 3 to 5 title,
// artist and album, 6 and 7 duration and position in seconds. None only for the empty text.
std::optional<NowPlaying> parse_snapshot(std::string_view text);

// Seconds as whole milliseconds (halves away from zero, saturating); none when the value is
// not finite or below zero.
std::optional<std::uint64_t> seconds_to_ms(double seconds);

// The player script of "com.spotify.client" or "com.apple.Music" (empty for any other).
std::string player_script(std::string_view bundle_id);

// Runs a script addressed to a running application on the main queue with a time limit of
// 1.5 s; its result text (invalid UTF-8 replaced), or none when the application does not run,
// the script fails or the time runs out.
std::optional<std::string> run_media_script(std::string_view bundle_id, std::string_view script);

// Posts a media key (the system's auxiliary key code) as a system-defined event at the HID
// event tap: a press when `down`, else a release. True when it was created and posted.
bool post_macos_media_key_event(std::uint32_t key, bool down);

// The media command of a tapped system-defined event and whether it is a press; none for any
// other event. Codes: 0 "volume_up", 1 "volume_down", 7 "mute", 16 "play_pause", 17 "next",
// 18 "previous".
std::optional<std::pair<std::string, bool>> mac_media_command_from_event(const platform::cg::Event& event);

}  // namespace media

extern "C" {
// Runs `script` (wrapped in a 1-second AppleScript time-out) addressed to the running
// application `bundle_id` on the main queue and waits at most 1.5 s. A newly allocated copy of
// the result, or null; release it with orbalune_media_script_free.
char* orbalune_media_script(const char* bundle_id, const char* script);
void orbalune_media_script_free(char* text);
}
