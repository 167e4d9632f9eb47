// The remote keyboard as a feature of the companion server.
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

boost::asio::awaitable<void> keyboard_event(const server::RunContext& ctx, std::string_view token,
                                            const nlohmann::json& message, bool) {
  server::mark_trackpad_activity(ctx.state);
  if (auto handled = handle_keyboard_event(token, message); !handled)
    support::log_line(kTag, "keyboard.event failed: " + support::escape(handled.error()));
  co_return;
}

class KeyboardFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "keyboard"; }

  void register_rows(server::RowTable& rows) override {
    rows["keyboard.event"] = keyboard_event;
  }

  // A device that goes away lets go of the keys it holds down.
  void on_token_released(const server::CompanionState&, std::string_view token, server::ReleaseReason) override {
    release_keyboard_token(token);
  }
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<KeyboardFeature>(); }

}  // namespace deck_actions
