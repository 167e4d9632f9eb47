#include <mutex>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

#include "gamepad/gamepad.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "support/log.h"
#include "server/run_context.h"

namespace gamepad {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";

// The controller as the feature offers it: its worker while it runs, else the unavailable
// answer.
class GamepadFront final : public GamepadInput {
 public:
  support::Status activate(std::string_view token) override {
    GamepadInputHandle input = worker();
    return input ? input->activate(token) : support::fail(std::string(kWorkerUnavailable));
  }
  void deactivate(std::string_view token) override {
    if (GamepadInputHandle input = worker()) input->deactivate(token);
  }
  support::Status handle(const nlohmann::json& message, std::string_view token) override {
    GamepadInputHandle input = worker();
    return input ? input->handle(message, token) : support::fail(std::string(kWorkerUnavailable));
  }

  GamepadInputHandle worker() const {
    std::lock_guard lock(mutex_);
    return worker_;
  }
  void set_worker(GamepadInputHandle input) {
    GamepadInputHandle previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(worker_, std::move(input));
  }

 private:
  mutable std::mutex mutex_;
  GamepadInputHandle worker_;
};

boost::asio::awaitable<void> gamepad_mode(const GamepadFront& front, const server::RunContext& ctx,
                                          std::string_view token, const json& message) {
  auto active = message.find("active");
  const bool requested = active != message.end() && active->is_boolean() && active->get<bool>();
  bool available = true;
  std::optional<std::string> problem;
  GamepadInputHandle gamepad = front.worker();
  if (requested) {
    if (!gamepad) {
      available = false;
      problem = std::string(kWorkerUnavailable);
    } else {
      auto activate = [gamepad, owner = std::string(token)] { return gamepad->activate(owner); };
      auto outcome = co_await support::run_blocking(*ctx.blocking, activate);
      if (!outcome) {
        available = false;
        problem = "virtual controller task failed: " + outcome.error();
      } else if (!*outcome) {
        available = false;
        problem = outcome->error();
      }
    }
  } else if (gamepad) {
    gamepad->deactivate(token);
  }
  server::broadcast(ctx.state, json{{"type", "gamepad.status"},
                                    {"targetToken", std::string(token)},
                                    {"active", requested && available},
                                    {"available", available},
                                    {"message", problem ? json(*problem) : json(nullptr)}});
}

// While the feature runs: its worker in the front. Going, it takes the worker out; the worker
// thread is joined when the last handle on it goes.
class WorkerHold {
 public:
  explicit WorkerHold(std::shared_ptr<GamepadFront> front) : front_(std::move(front)) {}
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;
  ~WorkerHold() { front_->set_worker(nullptr); }

 private:
  std::shared_ptr<GamepadFront> front_;
};

class GamepadFeature final : public server::Feature {
 public:
  explicit GamepadFeature(Starter starter) : starter_(std::move(starter)) {}

  std::string_view name() const override { return "gamepad"; }

  void provide(server::ServiceRegistry& services) override { services.provide<GamepadInput>(front_); }

  support::Result<server::RunHold> attach(server::CompanionState&) override {
    if (!starter_) return {};
    auto started = starter_();
    if (!started) return support::fail(started.error());
    front_->set_worker(std::move(*started));
    return server::RunHold(std::make_shared<WorkerHold>(front_));
  }

  void register_rows(server::RowTable& rows) override {
    rows["gamepad.mode"] = [front = front_](const server::RunContext& ctx, std::string_view token,
                                            const json& message, bool) -> boost::asio::awaitable<void> {
      co_await gamepad_mode(*front, ctx, token, message);
    };
    rows["gamepad.state"] = [front = front_, failures = failures_](const server::RunContext&, std::string_view token,
                                                                   const json& message, bool) -> boost::asio::awaitable<void> {
      if (support::Status handled = front->handle(message, token); !handled)
        failures->log("gamepad.state failed", kTag, "gamepad.state failed: " + support::escape(handled.error()));
      co_return;
    };
  }

  // A device that goes away leaves nothing pressed.
  void on_token_released(const server::CompanionState&, std::string_view token, server::ReleaseReason) override {
    front_->deactivate(token);
  }

 private:
  Starter starter_;
  std::shared_ptr<GamepadFront> front_ = std::make_shared<GamepadFront>();
  // States arrive many times a second; while they fail, one line a second says so.
  std::shared_ptr<support::LogLimiter> failures_ = std::make_shared<support::LogLimiter>();
};

}  // namespace

std::shared_ptr<server::Feature> feature(Starter starter) { return std::make_shared<GamepadFeature>(std::move(starter)); }

}  // namespace gamepad
