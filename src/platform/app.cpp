#include "platform/app.h"

#include "platform/journal.h"
#include "platform/main_queue.h"
#include "platform/sim.h"

namespace platform::app {
namespace {

support::Status window_call(std::string_view api, std::string_view label) {
  if (auto f = sim_failure(api)) return support::fail(*f);
  if (label != kMainWindow) return support::fail("no window labelled \"" + std::string(label) + "\"");
  journal(api, {{"label", std::string(label)}});
  return {};
}

}  // namespace

bool SimulatedHost::has_window(std::string_view label) { return label == kMainWindow; }

support::Status SimulatedHost::window_unminimize(std::string_view label) {
  return window_call("app.window_unminimize", label);
}

support::Status SimulatedHost::window_show(std::string_view label) { return window_call("app.window_show", label); }

support::Status SimulatedHost::window_focus(std::string_view label) { return window_call("app.window_focus", label); }

support::Status SimulatedHost::run_on_main_thread(std::function<void()> task) {
  if (auto f = sim_failure("app.run_on_main_thread")) return support::fail(*f);
  main_queue::post(std::move(task));
  return {};
}

void SimulatedHost::emit(std::string_view event, const nlohmann::json& payload) {
  journal("app.emit", {{"event", std::string(event)}, {"payload", payload}});
  EventListener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(event, payload);
}

support::Status SimulatedHost::restart() {
  if (auto f = sim_failure("app.restart")) return support::fail(*f);
  journal("app.restart");
  return {};
}

void SimulatedHost::set_listener(EventListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

}  // namespace platform::app
