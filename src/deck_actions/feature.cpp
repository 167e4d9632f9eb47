// The remote keyboard as a feature of the companion server.
#include <atomic>
#include <memory>
#include <string>

#include "deck_actions/deck_actions.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/input_session.h"
#include "support/json.h"
#include "support/log.h"

namespace deck_actions {
namespace {

constexpr const char* kTag = "[brisquell] ";
constexpr const char* kNotRunning = "remote keyboard worker unavailable: the remote keyboard is not running";

class KeyboardFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "keyboard"; }

  // The keyboard runs from attach until its hold goes.
  support::Result<server::RunHold> attach(server::CompanionState&) override {
    running_->store(true);
    return server::RunHold(std::shared_ptr<void>(nullptr, [running = running_](void*) { running->store(false); }));
  }

  void register_rows(server::RowTable& rows) override {
    rows["keyboard.event"] = [running = running_](const server::RunContext& ctx, std::string_view token,
                                                  const nlohmann::json& message, bool) -> boost::asio::awaitable<void> {
      server::mark_trackpad_activity(ctx.state);
      auto handled = running->load() ? handle_keyboard_event(token, message) : support::fail(kNotRunning);
      if (!handled) support::log_line(kTag, "keyboard.event failed: " + support::escape(handled.error()));
      co_return;
    };
  }

  // A device that goes away lets go of the keys it holds down.
  void on_token_released(const server::CompanionState&, std::string_view token, server::ReleaseReason) override {
    release_keyboard_token(token);
  }

 private:
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<KeyboardFeature>(); }

}  // namespace deck_actions
