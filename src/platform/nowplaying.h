// The system's now-playing information and its remote commands (the MediaRemote framework), as
// the simulated Mac offers them.
//
// State key "nowPlaying" (seed), every field optional: {"playing", "title", "artist", "album",
// "elapsed", "duration", "elapsedAt" (wall-clock seconds since 1970), "rate", "bundleId",
// "displayName", "cover" (an image file, base64)}. Without the key there is no information.
//
// start() can be made to fail ("nowplaying.start"). An accepted command journals
// {"api":"nowplaying.command","command":n}; a failure injected for "nowplaying.command" is a
// refusal. The simulated player toggles "playing" on command 2 (toggle play/pause) and on a
// press of the play media key posted as a system-defined event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace platform::nowplaying {

struct Info {
  std::optional<bool> playing;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<double> elapsed;      // seconds
  std::optional<double> duration;     // seconds
  std::optional<double> elapsed_at;   // wall-clock seconds since 1970 of the elapsed value
  std::optional<double> rate;
  std::optional<std::string> bundle_id;
  std::optional<std::string> display_name;
  std::optional<std::vector<std::uint8_t>> cover;  // the image file's bytes
};

// Starts the reader (once per process is enough).
support::Status start();
// The latest information, or none.
std::optional<Info> latest();
// Sends a MediaRemote command number; true when it was accepted.
bool send_command(std::uint32_t command);

// The simulated player sees a media key: a press of key 16 (play) toggles "playing".
void media_key_pressed(std::uint32_t key);

}  // namespace platform::nowplaying
