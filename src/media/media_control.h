// The media feature's control of the player and the output volume, as other features reach it
// through the service registry (the keyboard's media keys, deck actions, linked computers).
// Every answer is false, or the failure, once the media feature has stopped.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace media {

class MediaControl {
 public:
  virtual ~MediaControl() = default;
  // Blocking: true when the command word ("play_pause", "next", "previous", "mute",
  // "volume_up", "volume_down") reached the system's media control or a player.
  virtual bool command(std::string_view word) = 0;
  // The system's now-playing service: a command by number (2 toggles play/pause, 5 goes to
  // the previous track); true when it was accepted.
  virtual bool remote_command(int command) = 0;
  // One media key event (16 play/pause, 18 previous, ...) as a press or a release; true when
  // it was posted.
  virtual bool media_key(int key, bool down) = 0;
  // The output volume: "volume_up" or "volume_down"; false for anything else or when it was
  // not changed.
  virtual bool volume(std::string_view command) = 0;
  // Queues a command word of a linked computer for the worker thread "orbalune-computer-media"
  // (started with the first command), which sends each in order and logs the ones that fail.
  // Never blocks. Errors: "computer media queue is full" (64 wait), "could not start computer
  // media worker", "media control is stopped".
  virtual support::Status queue_computer_command(std::string word) = 0;
};

}  // namespace media
