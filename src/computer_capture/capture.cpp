// The capture's life: start (with its access checks and the wait for the thread's first word),
// stop, status, the capture thread with its two taps, and the second tap's media keys and
// native gestures.
#include <future>
#include <system_error>

#include "computer_capture/computer_capture.h"
#include "computer_capture/gesture_cell.h"
#include "computer_capture/taps.h"
#include "computer_gesture/computer_gesture.h"
#include "platform/accessibility.h"
#include "support/log.h"
#include "support/thread.h"

namespace computer_capture {

namespace cg = platform::cg;

namespace {

constexpr const char* kTag = "[orbalune] ";
constexpr std::string_view kThreadName = "orbalune-computer-input";

}  // namespace

nlohmann::ordered_json to_json(const CaptureStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["activeComputerId"] = status.active_computer_id ? nlohmann::ordered_json(*status.active_computer_id) : nullptr;
  out["inputReady"] = status.input_ready;
  out["starting"] = false;
  out["backend"] = nullptr;
  out["error"] = nullptr;
  return out;
}

ComputerCapture::ComputerCapture(CaptureOptions options)
    : options_(std::move(options)),
      connections_(options_.connections),
      topology_(options_.topology ? options_.topology : std::make_shared<computer_control::InputTopologyCache>()),
      gesture_(std::make_unique<GestureCell>()) {
  if (!options_.input_ready) options_.input_ready = [] { return false; };
  if (!options_.keyboard_probe) options_.keyboard_probe = [] { return false; };
  if (!options_.trusted) options_.trusted = [] { return platform::accessibility::is_trusted(false); };
  if (!options_.media_command)
    options_.media_command = [](const cg::Event&) -> std::optional<std::pair<std::string, bool>> { return {}; };
}

ComputerCapture::~ComputerCapture() {
  stop();
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

CaptureStatus ComputerCapture::status() const {
  CaptureStatus s;
  s.enabled = enabled_.load();
  {
    std::lock_guard lock(cursor_mutex_);
    if (cursor_) s.active_computer_id = cursor_->computer_id;
  }
  s.input_ready = options_.input_ready();
  return s;
}

bool ComputerCapture::thread_alive() const { return thread_running_.load(); }

support::Result<CaptureStatus> ComputerCapture::start() {
  if (!options_.input_ready()) return support::fail(std::string(kNoInputAccess));
  std::lock_guard start_lock(start_mutex_);
  if (enabled_.load()) return status();
  {
    // The thread of an earlier stop may still be in its last slice: it ends first, so it can
    // neither run beside the new one nor switch the new capture off on its way out.
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
  }
  if (enabled_.exchange(true)) return status();
  if (!options_.keyboard_probe() && !options_.trusted()) {
    enabled_.store(false);
    return support::fail(std::string(kNoAccessibility));
  }

  std::function<void(std::optional<std::string>)> report;
  std::future<std::optional<std::string>> answer;
  {
    auto result = std::make_shared<std::promise<std::optional<std::string>>>();
    answer = result->get_future();
    auto once = std::make_shared<std::once_flag>();
    report = [result, once](std::optional<std::string> failure) {
      std::call_once(*once, [&] { result->set_value(std::move(failure)); });
    };
  }
  {
    std::lock_guard lock(thread_mutex_);
    try {
      thread_running_.store(true);
      // The thread holds the only promise: a thread that ends without a word breaks it.
      thread_ = std::thread([this, report = std::move(report)]() {
        thread_body(report);
        thread_running_.store(false);
      });
    } catch (const std::system_error& e) {
      thread_running_.store(false);
      enabled_.store(false);
      return support::fail(e.what());
    }
  }
  if (answer.wait_for(options_.start_wait) != std::future_status::ready) {
    enabled_.store(false);
    return support::fail(std::string(kInputMonitorDidNotStart));
  }
  std::optional<std::string> failure;
  try {
    failure = answer.get();
  } catch (const std::future_error&) {
    enabled_.store(false);
    return support::fail(std::string(kInputMonitorDidNotStart));
  }
  if (failure) return support::fail(std::move(*failure));
  return status();
}

void ComputerCapture::stop() {
  enabled_.store(false);
  screenshot_armed_.store(false);
  restore_local_matching(std::nullopt);
}

// ---- The capture thread -----------------------------------------------------------------------

void ComputerCapture::thread_body(std::function<void(std::optional<std::string>)> report) {
  support::set_current_thread_name(kThreadName);
  auto pointer_tap = taps::Tap::create(cg::TapLocation::Hid, kPointerTapMask,
                                       [this](std::uint32_t type, const cg::Event& event) {
                                         return handle_macos_event(type, event) == TapAnswer::keep;
                                       });
  // A refusal clears `enabled` before it is reported: start answers at once, and the status it
  // is asked for next must already say the capture is stopped.
  if (!pointer_tap) {
    enabled_.store(false);
    report(std::string(kInputMonitorDenied));
    restore_local_matching(std::nullopt);
    return;
  }
  if (!pointer_tap->add_to_run_loop(true)) {
    support::log_line(kTag, std::string(kThreadName) + ": the input monitor has no run-loop source");
    return;
  }
  pointer_tap->enable();

  auto system_tap = taps::Tap::create(cg::TapLocation::Session, kSystemTapMask,
                                      [this](std::uint32_t type, const cg::Event& event) {
                                        return handle_system_event(type, event) == TapAnswer::keep;
                                      });
  if (!system_tap || !system_tap->add_to_run_loop(false)) {
    enabled_.store(false);
    report(std::string(kGestureMonitorDenied));
    return;
  }
  system_tap->enable();
  report(std::nullopt);

  while (enabled_.load()) {
    taps::run_loop_for(next_slice());
    flush_motion();
  }
  system_tap.reset();
  pointer_tap.reset();
  enabled_.store(false);
  restore_local_matching(std::nullopt);
}

// ---- The second tap -----------------------------------------------------------------------------

TapAnswer ComputerCapture::handle_system_event(std::uint32_t type, const cg::Event& event) {
  if (type == computer_gesture::kGestureEventType || type == computer_gesture::kDockEventType) {
    if (!enabled_.load() || computer_gesture::is_own_event(event) || !computer_gesture::is_gesture(event))
      return TapAnswer::keep;
    if (connections_->announce_local_activity()) {
      restore_local_matching(std::nullopt);
      return TapAnswer::keep;
    }
    std::optional<std::string> candidate;
    {
      std::lock_guard lock(cursor_mutex_);
      if (cursor_ && connections_->supports_macos_gestures(cursor_->computer_id)) candidate = cursor_->computer_id;
    }
    std::optional<std::string> target;
    {
      std::lock_guard lock(gesture_->mutex);
      target = gesture_->sequence.target(event, candidate);
    }
    if (!target) return TapAnswer::keep;
    auto message = computer_gesture::encode(event);
    if (!message || !connections_->send(*target, *message)) {
      restore_local_matching(std::nullopt);
      return TapAnswer::keep;
    }
    return TapAnswer::drop;
  }
  if (type != static_cast<std::uint32_t>(cg::EventType::SystemDefined)) return TapAnswer::keep;
  if (computer_gesture::is_own_event(event) || !enabled_.load()) return TapAnswer::keep;
  auto command = options_.media_command(event);
  if (!command) return TapAnswer::keep;
  if (connections_->announce_local_activity()) {
    restore_local_matching(std::nullopt);
    return TapAnswer::keep;
  }
  bool failed = false;
  {
    std::lock_guard lock(cursor_mutex_);
    if (!cursor_) return TapAnswer::keep;
    if (command->second)
      failed = !connections_->send(cursor_->computer_id,
                                   nlohmann::json{{"type", "computer.media"}, {"command", command->first}});
  }
  if (failed) {
    restore_local_matching(std::nullopt);
    return TapAnswer::keep;
  }
  return TapAnswer::drop;
}

}  // namespace computer_capture
