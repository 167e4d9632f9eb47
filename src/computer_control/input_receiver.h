// Input from linked computers applied on this Mac: keys, buttons, scrolling and pointer moves
// posted as system events, native gestures replayed, media commands run on a worker thread, and
// per input source the keys and buttons it holds, so that all of them can be let go at once when
// its control ends. The input services the connections call are made from one InputReceiver.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "computer_control/computer_connections.h"
#include "computer_control/display_topology.h"
#include "computer_gesture/computer_gesture.h"
#include "platform/cg.h"
#include "support/lazy_worker.h"
#include "support/result.h"

namespace computer_control {

// One key an input source holds down.
struct HeldKey {
  std::optional<std::string> key;        // the message's "key" when it was a string
  std::uint64_t flags = 0;               // the message's "flags" (0 when not a non-negative integer)
  std::string keycode_platform = "macos";  // the message's "keycodePlatform" when a string
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

// What one input source holds: keys by the keycode as received (0 to 255), and the buttons.
struct HeldInput {
  std::map<std::uint16_t, HeldKey> keys;
  bool left = false;
  bool right = false;
  friend bool operator==(const HeldInput&, const HeldInput&) = default;
};

// The media commands a linked computer may send.
inline constexpr std::string_view kRemoteMediaCommands[] = {"mute",       "next",        "previous",
                                                            "volume_up", "play_pause", "volume_down"};

class InputReceiver {
 public:
  static constexpr std::size_t kMediaQueueCapacity = 64;
  static constexpr std::chrono::seconds kReadinessReuse{1};
  static constexpr const char* kMediaThreadName = "orbalune-computer-media";

  struct Options {
    // The input topology the pointer path reads (shared with the capture); null: one of its own.
    std::shared_ptr<InputTopologyCache> topology;
    // Whether the virtual keyboard's helper runs, asking nothing; empty: there is no keyboard.
    std::function<bool()> keyboard_ready_without_input;
    // The process's Accessibility trust, asked without a prompt; empty: the system's.
    std::function<bool()> accessibility_trusted;
    // Runs one media command word to its end (blocking); false when it failed. Empty: every
    // command fails.
    std::function<bool(std::string_view word)> run_media_command;
    // The capture's key-name table: the name of a macOS virtual key code, none for a code
    // without one. Keys of other platforms are translated through it. Empty: no names.
    std::function<std::optional<std::string_view>(std::uint16_t code)> mac_key_name;
  };

  explicit InputReceiver(Options options);
  // Drops the media commands that wait and joins the media worker.
  ~InputReceiver();
  InputReceiver(const InputReceiver&) = delete;
  InputReceiver& operator=(const InputReceiver&) = delete;

  // Applies one admitted input message under `source`: a gesture is replayed, a media command
  // queued, anything else posted and then remembered as held or let go. The error is the sentence
  // the sender's log gets; a refused message posts nothing and changes no held state.
  support::Status receive_input(const nlohmann::json& message, std::string_view source);

  // Ends the source's replayed gesture, forgets what it holds and posts the release of every
  // key and button it held (each once). Never fails; a second call posts nothing.
  void release_input(std::string_view source);

  // Posts one key, button, scroll or pointer message as a system event (marked as our own) at
  // the HID tap, without touching the held state.
  support::Status receive_macos_input(const nlohmann::json& message, std::string_view source);

  // Whether this Mac can take injected input: the virtual keyboard runs, or the process is
  // trusted for Accessibility. The answer is reused for under a second.
  bool computer_input_ready();

  // What a source holds now (none: nothing was applied for it since its last release).
  std::optional<HeldInput> held(std::string_view source) const;
  // The sources with a replayed gesture in progress.
  const computer_gesture::GestureReplay& gestures() const { return gestures_; }
  // Commands waiting or running on the media worker.
  bool media_worker_started() const { return media_.started(); }

 private:
  support::Status queue_media_command(const nlohmann::json& message);
  support::Status post_key(const nlohmann::json& message, std::string_view source,
                           const platform::cg::EventSource* events);
  support::Status post_button(const nlohmann::json& message, const platform::cg::EventSource* events);
  support::Status post_scroll(const nlohmann::json& message, const platform::cg::EventSource* events);
  support::Status post_pointer(const nlohmann::json& message, std::string_view source,
                               const platform::cg::EventSource* events);
  std::optional<std::uint16_t> mac_keycode_named(std::string_view name) const;

  Options options_;

  mutable std::mutex held_mutex_;
  std::map<std::string, HeldInput, std::less<>> held_;

  std::mutex access_mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> access_;

  computer_gesture::GestureReplay gestures_;

  // Last, so it stops (joining the worker) before the rest goes.
  support::LazyWorker<std::string> media_;
};

// Sets the click state (integer field 1) of a mouse event from the message's "clickCount":
// absent, not a number or not an integer counts as 1; an integer must be 1, 2 or 3, else
// "Click count is invalid".
support::Status apply_remote_click_metadata(platform::cg::Event& event, const nlohmann::json& message);

// The input services the connections call, all three sharing `receiver`.
InputServices input_services(std::shared_ptr<InputReceiver> receiver);

}  // namespace computer_control
