// The window framework the desktop shell runs in: its window "main", its main thread, the
// events it sends to the web UI and the application's restart. The shell talks to it only
// through Host; the simulated host below stands for it in this build.
//
// The simulated host:
//   - has one window, "main"; unminimize, show and focus journal "app.window_unminimize",
//     "app.window_show" and "app.window_focus" with {"label"};
//   - runs work "on the main thread" on the simulated main queue (platform/main_queue.h);
//   - journals every event as "app.emit" {"event","payload"} and hands it to its listener;
//   - journals "app.restart" and does nothing else (the real framework ends the process).
// A failure injected for "app.window_unminimize", "app.window_show", "app.window_focus",
// "app.run_on_main_thread" or "app.restart" makes that call fail with its sentence (nothing is
// journaled then).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform::app {

inline constexpr std::string_view kMainWindow = "main";

class Host {
 public:
  virtual ~Host() = default;

  // Whether a window with this label exists.
  virtual bool has_window(std::string_view label) = 0;
  virtual support::Status window_unminimize(std::string_view label) = 0;
  virtual support::Status window_show(std::string_view label) = 0;
  virtual support::Status window_focus(std::string_view label) = 0;

  // Queues `task` for the main thread; an error when it cannot be queued (the task is then
  // dropped without running).
  virtual support::Status run_on_main_thread(std::function<void()> task) = 0;

  // Sends a window event to the web UI.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Restarts the application. The real framework does not return from a successful restart.
  virtual support::Status restart() = 0;
};

using EventListener = std::function<void(std::string_view event, const nlohmann::json& payload)>;

class SimulatedHost final : public Host {
 public:
  bool has_window(std::string_view label) override;
  support::Status window_unminimize(std::string_view label) override;
  support::Status window_show(std::string_view label) override;
  support::Status window_focus(std::string_view label) override;
  support::Status run_on_main_thread(std::function<void()> task) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  support::Status restart() override;

  // Who hears the events (the test host's event stream); empty: nobody. Called on the
  // emitting thread, outside any lock of the host.
  void set_listener(EventListener listener);

 private:
  std::mutex mutex_;
  EventListener listener_;
};

}  // namespace platform::app
