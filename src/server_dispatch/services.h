// The services of other modules that the client message dispatcher and the input-session
// operations reach through plain functions rather than through handles of CompanionState:
// the remote keyboard, deck invocation and actions, media commands and now playing, the
// second-screen manager and camera, the pointer rules of linked computers, and the rows of the
// second-screen, camera and linked-computer messages.
//
// The program installs one table at start-up, after the modules that provide them exist; each
// entry may be empty, and an empty entry answers as an unavailable service does (see each
// entry). Tests install tables of recording doubles.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "media/media.h"
#include "server/model.h"
#include "server/records.h"
#include "server/state.h"
#include "server_dispatch/message_types.h"
#include "support/json.h"
#include "support/result.h"
#include "virtual_display/virtual_display.h"

namespace server {

// A row of the message table served by another module. It gets the state bundle, the sender's
// token, the row's type, the parsed message and whether it came over a cable; every argument
// stays valid until the returned awaitable completes (the dispatcher awaits it at once).
using MessageRow = std::function<boost::asio::awaitable<void>(const CompanionState& state, std::string_view token,
                                                              MessageType type, const support::json& message,
                                                              bool via_cable)>;

struct DispatchServices {
  // ---- Remote keyboard and button deck ----
  // One "keyboard.event" message to the keyboard worker. Empty: the keyboard is unavailable
  // ("remote keyboard worker unavailable: ...", logged like any keyboard error).
  std::function<support::Status(const support::json& message)> keyboard_event;
  // Runs with the state lock held: the actions of the button that are still to run (page and
  // profile switches already applied to the model), or the error text. Empty: every invocation
  // is refused as invalid.
  std::function<support::Result<std::vector<DeckAction>>(Model& model, std::string_view button_id)> invoke_button;
  // Runs with the state lock held: writes deck-profiles.json. Empty: the save counts as failed
  // (which the page switch ignores).
  std::function<support::Status(Model& model)> save_deck_config;
  // Blocking: runs one deck action. Empty: each action fails as a worker that cannot run.
  std::function<support::Status(const DeckAction& action)> execute_deck_action;

  // ---- Media ----
  // Blocking: true when the command reached the system's media control or a player. Empty:
  // never delivered.
  std::function<bool(std::string_view command)> send_media_command;
  // Blocking: one reading of now playing. Empty: the "not available" reading.
  std::function<media::NowPlaying()> read_now_playing;
  // Applies a reading to the model and pushes what changed; true when better artwork is
  // wanted. The reading stays valid until the returned awaitable completes. Empty: nothing is
  // applied.
  std::function<boost::asio::awaitable<bool>(const CompanionState& state, const media::NowPlaying& reading)>
      apply_now_playing;
  // Starts the search for better artwork of the reading's track. Empty: none is searched.
  std::function<void(const CompanionState& state, const media::NowPlaying& reading)> schedule_artwork_enhancement;
  // Runs with the state lock held: applies a media command to the music part at once. Empty:
  // the music part stays as it is.
  std::function<void(Model& model, std::string_view command)> handle_media;
  // Runs with the state lock held: the complete "blackberry.media.state" reply for `token`.
  // Empty: no reply is sent.
  std::function<support::json(const MusicState& music, const LyricsState& lyrics, std::string_view token)>
      blackberry_media_state;

  // ---- Second screen and camera ----
  // The process-wide second-screen manager. Null: no token has a display.
  virtual_display::VirtualDisplaySessionManagerHandle display_sessions;
  // Pushes the desktop-only list of display sessions. Empty: nothing is pushed.
  std::function<void(const CompanionState& state)> broadcast_display_sessions;
  // Ends the token's camera source and camera audio. Empty: nothing to end.
  std::function<void(const CompanionState& state, std::string_view token)> stop_camera;

  // ---- Linked computers ----
  // Whether a text is a pointer message of a linked computer, and whether two texts are
  // pointer messages of the same route. Empty: nothing is folded.
  std::function<bool(std::string_view text)> is_pointer_message;
  std::function<bool(std::string_view a, std::string_view b)> same_pointer_route;

  // ---- Rows served by other modules ----
  // "display.control", "display.status", "display.usb.request" (over a WebSocket),
  // "camera.status", "camera.audio.request", "camera.audio.status". Empty: they do nothing.
  MessageRow second_screen_and_camera_rows;
  // "client.hello" and the "computer.*" messages. Empty: they do nothing.
  MessageRow linked_computer_rows;
};

// Replaces the process-wide table. Calls already running keep the table they started with.
void install_dispatch_services(DispatchServices services);

// The current table (an empty one until something is installed). Never null.
std::shared_ptr<const DispatchServices> dispatch_services();

}  // namespace server
