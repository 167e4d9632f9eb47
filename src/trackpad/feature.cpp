#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "keyboard/keyboard.h"

#include "server/feature.h"
#include "server/input_activity.h"
#include "server/run_context.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/log.h"
#include "trackpad/trackpad.h"

namespace trackpad {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";
// Outside text longer than this is cut in log lines, so one message cannot flood the log.
constexpr std::size_t kLoggedTextLimit = 200;

// What the feature keeps of the devices driving this Mac: the devices in trackpad mode, until
// when input counts as hot, and the worker while it runs. Lock order: the mode lock before the
// activity lock; the state lock only after the mode lock is released. The worker's lock is
// taken alone.
class TrackpadFront final : public TrackpadService, public server::InputActivity {
 public:
  // ---- server::InputActivity ----

  void mark() override {
    std::lock_guard lock(activity_mutex_);
    hot_until_ = support::steady_now() + server::kInputHotWindow;
  }

  // An expired deadline is cleared on the way.
  bool hot() const override {
    std::lock_guard lock(activity_mutex_);
    if (!hot_until_) return false;
    if (support::steady_now() < *hot_until_) return true;
    hot_until_.reset();
    return false;
  }

  // ---- TrackpadService ----

  support::Status handle(const nlohmann::json& message, std::string_view token) override {
    TrackpadInputHandle input = worker();
    if (!input) return support::fail(std::string(kWorkerNotRunning));
    return input->handle(message, token);
  }

  support::Status handle_event(TrackpadEvent event, std::string_view token) override {
    TrackpadInputHandle input = worker();
    if (!input) return support::fail(std::string(kWorkerNotRunning));
    return input->handle_event(std::move(event), token);
  }

  void release_stream(std::string_view token) override {
    if (TrackpadInputHandle input = worker()) input->release_stream(token);
  }

  void set_mode(const server::CompanionState& state, std::string_view token, bool active) override {
    bool was_client = false;
    {
      std::lock_guard lock(mode_mutex_);
      if (active) {
        if (clients_.find(token) == clients_.end()) clients_.emplace(token);
        mark();
        return;
      }
      release_stream(token);
      if (auto it = clients_.find(token); it != clients_.end()) {
        clients_.erase(it);
        was_client = true;
      }
      if (clients_.empty()) {
        std::lock_guard activity(activity_mutex_);
        hot_until_.reset();
      }
    }
    if (!was_client) return;
    json snapshot;
    {
      auto model = state.lock_model();
      snapshot = server::state_snapshot_message(model->app_state, std::string(token));
    }
    server::broadcast(state, snapshot);
  }

  bool in_mode(std::string_view token) const override {
    std::lock_guard lock(mode_mutex_);
    return clients_.contains(token);
  }

  // ---- The feature's own ----

  void set_worker(TrackpadInputHandle input) {
    TrackpadInputHandle previous;
    std::lock_guard lock(worker_mutex_);
    previous = std::exchange(worker_, std::move(input));
  }

  // Devices in trackpad mode get no media and system patches while input is hot, and no
  // patch without parts or of the system figures alone at all.
  bool holds_back(std::string_view token, const server::PushEnvelope& push) const {
    // Pushes for the desktop alone are decided by the delivery filter itself.
    if (push.desktop_only || !push.json || !in_mode(token)) return false;
    if (!push.type || *push.type != "state.patch") return false;
    if (!push.state_object || push.state_keys.empty()) return true;
    if (push.state_keys.size() == 1 && push.state_keys.front() == "system") return true;
    for (const auto& key : push.state_keys)
      if (key != "music" && key != "lyrics" && key != "system") return false;
    return hot();
  }

 private:
  TrackpadInputHandle worker() const {
    std::lock_guard lock(worker_mutex_);
    return worker_;
  }

  mutable std::mutex mode_mutex_;
  std::set<std::string, std::less<>> clients_;
  mutable std::mutex activity_mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> hot_until_;
  mutable std::mutex worker_mutex_;
  TrackpadInputHandle worker_;
};

std::string loggable(std::string_view error) {
  if (error.size() <= kLoggedTextLimit) return support::escape(error);
  return support::escape(error.substr(0, kLoggedTextLimit)) + "... (" + std::to_string(error.size()) + " bytes)";
}

// While the feature runs: its worker in the front; going, it takes the worker out and then
// stops and joins the worker's thread (when the feature started it).
class WorkerHold {
 public:
  WorkerHold(std::shared_ptr<TrackpadFront> front, std::shared_ptr<void> thread)
      : front_(std::move(front)), thread_(std::move(thread)) {}
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;
  ~WorkerHold() {
    front_->set_worker(nullptr);
    thread_.reset();
  }

 private:
  std::shared_ptr<TrackpadFront> front_;
  std::shared_ptr<void> thread_;
};

class TrackpadFeature final : public server::Feature {
 public:
  explicit TrackpadFeature(Starter starter) : starter_(std::move(starter)) {}

  std::string_view name() const override { return "trackpad"; }

  void provide(server::ServiceRegistry& services) override {
    services.provide<TrackpadService>(front_);
    services.provide<server::InputActivity>(front_);
  }

  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    StartedWorker started;
    if (starter_) {
      auto given = starter_();
      if (!given) return support::fail(given.error());
      started.input = std::move(*given);
    } else {
      // The space-switching gestures go to the keyboard while it runs.
      std::weak_ptr<keyboard::Keyboard> keys;
      if (state.features) keys = state.features->services().find<keyboard::Keyboard>();
      WorkerOptions options;
      options.system_key = [keys](std::string_view key) -> support::Status {
        auto keyboard = keys.lock();
        if (!keyboard) return support::fail("trackpad system-key worker unavailable");
        return keyboard->queue_system_gesture(key);
      };
      auto own = start_worker(std::move(options));
      if (!own) return support::fail(own.error());
      started = std::move(*own);
    }
    front_->set_worker(std::move(started.input));
    return server::RunHold(std::make_shared<WorkerHold>(front_, std::move(started.thread)));
  }

  void register_rows(server::RowTable& rows) override {
    rows["trackpad.mode"] = [front = front_](const server::RunContext& ctx, std::string_view token,
                                             const json& message, bool) -> boost::asio::awaitable<void> {
      auto active = message.find("active");
      front->set_mode(ctx.state, token, active != message.end() && active->is_boolean() && active->get<bool>());
      co_return;
    };
    rows["trackpad.event"] = [front = front_, failures = failures_](const server::RunContext&, std::string_view token,
                                                                    const json& message, bool) -> boost::asio::awaitable<void> {
      front->mark();
      if (support::Status handled = front->handle(message, token); !handled)
        failures->log("trackpad.event failed", kTag, "trackpad.event failed: " + loggable(handled.error()));
      co_return;
    };
  }

  bool holds_back_push(const server::CompanionState&, std::string_view token,
                       const server::PushEnvelope& push) const override {
    return front_->holds_back(token, push);
  }

  // A device that goes away leaves trackpad mode; its held button is released.
  void on_token_released(const server::CompanionState& state, std::string_view token, server::ReleaseReason) override {
    front_->set_mode(state, token, false);
  }

 private:
  Starter starter_;
  std::shared_ptr<TrackpadFront> front_ = std::make_shared<TrackpadFront>();
  // Events arrive many times a second; while they fail, one line a second says so.
  std::shared_ptr<support::LogLimiter> failures_ = std::make_shared<support::LogLimiter>();
};

}  // namespace

std::shared_ptr<server::Feature> feature(Starter starter) {
  return std::make_shared<TrackpadFeature>(std::move(starter));
}

}  // namespace trackpad
