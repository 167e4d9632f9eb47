// The now-playing reader and media commands, as the server calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace media {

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
  static NowPlaying unavailable();
};

// Blocking: reads the system's now-playing information (up to about 0.7 s, plus up to 1.5 s per
// player script). Callers run it on the blocking pool.
NowPlaying read_now_playing_blocking();

// Blocking: true when the command word ("play_pause", "next", "previous", "mute",
// "volume_up", "volume_down") reached the system's media control or a player.
bool send_media_command_blocking(std::string_view command);

}  // namespace media
