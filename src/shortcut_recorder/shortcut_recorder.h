// Recording a shortcut on the Mac's own keyboard for a "hotkey" deck button. While a
// recording runs, the application watches its key events with a local monitor and the
// system's symbolic hot keys are suspended; the window hears of it through three events:
//   "shortcut-recording-modifiers"  the modifier names held now (on every modifier change)
//   "shortcut-recorded"             the held modifiers, then the key; the recording ends
//   "shortcut-recording-cancelled"  null: Escape without modifiers; the recording ends
// Names are those of the hotkey vocabulary; modifiers come in the order "primary" (command),
// "control", "alt" (option), "shift".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace shortcut_recorder {

// The window side the recorder needs; the desktop shell implements it.
class Window {
 public:
  virtual ~Window() = default;
  // Runs the task on the main thread (now or later); an error text when the request cannot
  // be delivered.
  virtual support::Status run_on_main_thread(std::function<void()> task) = 0;
  // Sends an event to every listener of the window.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// At most one recording at a time. Start and stop may be called from any thread; the
// installation and the key handler run on the main thread.
class ShortcutRecorder {
 public:
  explicit ShortcutRecorder(std::shared_ptr<Window> window);
  ~ShortcutRecorder();
  ShortcutRecorder(const ShortcutRecorder&) = delete;
  ShortcutRecorder& operator=(const ShortcutRecorder&) = delete;

  // Stops any recording, then asks the main thread to install a new one. Answers at once;
  // "failed to start shortcut recorder on main thread: " and the window's error when the
  // request cannot be delivered.
  support::Status start_shortcut_recording();
  // Ends the recording, if one is installed: removes its monitor and restores the hot keys.
  void stop_recording_internal();
  bool recording() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The hotkey name of a macOS key code (0 to 126), or none.
std::optional<std::string> mac_keycode_to_name(std::uint16_t code);

}  // namespace shortcut_recorder
