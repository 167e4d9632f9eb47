#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "gamepad/gamepad.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "support/log.h"
#include "server/run_context.h"

namespace gamepad {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";
constexpr const char* kUnavailable = "virtual controller worker is unavailable";

boost::asio::awaitable<void> gamepad_mode(const server::RunContext& ctx, std::string_view token,
                                          const json& message, bool) {
  auto active = message.find("active");
  const bool requested = active != message.end() && active->is_boolean() && active->get<bool>();
  bool available = true;
  std::optional<std::string> problem;
  GamepadInputHandle gamepad = ctx.state.gamepad_input;
  if (requested) {
    if (!gamepad) {
      available = false;
      problem = kUnavailable;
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

boost::asio::awaitable<void> gamepad_state(const server::RunContext& ctx, std::string_view token,
                                           const json& message, bool) {
  GamepadInputHandle gamepad = ctx.state.gamepad_input;
  support::Status handled = gamepad ? gamepad->handle(message, token) : support::fail(kUnavailable);
  if (!handled) support::log_line(kTag, "gamepad.state failed: " + support::escape(handled.error()));
  co_return;
}

class GamepadFeature final : public server::Feature {
 public:
  explicit GamepadFeature(Starter starter) : starter_(std::move(starter)) {}

  std::string_view name() const override { return "gamepad"; }

  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    if (!starter_) return {};
    auto started = starter_();
    if (!started) return support::fail(started.error());
    state.gamepad_input = *started;
    return {};
  }

  void register_rows(server::RowTable& rows) override {
    if (!starter_) return;
    rows["gamepad.mode"] = gamepad_mode;
    rows["gamepad.state"] = gamepad_state;
  }

  // A device that goes away leaves nothing pressed.
  void on_token_released(const server::CompanionState& state, std::string_view token, server::ReleaseReason) override {
    if (state.gamepad_input) state.gamepad_input->deactivate(token);
  }

 private:
  Starter starter_;
};

}  // namespace

std::shared_ptr<server::Feature> feature(Starter starter) { return std::make_shared<GamepadFeature>(std::move(starter)); }

}  // namespace gamepad
