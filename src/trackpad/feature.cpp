#include <nlohmann/json.hpp>

#include <string>

#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/input_session.h"
#include "support/json.h"
#include "support/log.h"
#include "trackpad/trackpad.h"

namespace trackpad {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";

boost::asio::awaitable<void> trackpad_mode(const server::RunContext& ctx, std::string_view token, const json& message,
                                           bool) {
  auto active = message.find("active");
  server::set_trackpad_mode(ctx.state, token, active != message.end() && active->is_boolean() && active->get<bool>());
  co_return;
}

boost::asio::awaitable<void> trackpad_event(const server::RunContext& ctx, std::string_view token,
                                            const json& message, bool) {
  server::mark_trackpad_activity(ctx.state);
  TrackpadInputHandle input = ctx.state.trackpad_input;
  support::Status handled =
      input ? input->handle(message, token) : support::fail("trackpad worker unavailable: the trackpad worker is not running");
  if (!handled) {
    std::string error = handled.error();
    if (error.size() > 200) error = error.substr(0, 200) + "... (" + std::to_string(handled.error().size()) + " bytes)";
    support::log_line(kTag, "trackpad.event failed: " + support::escape(error));
  }
  co_return;
}

class TrackpadFeature final : public server::Feature {
 public:
  explicit TrackpadFeature(Starter starter) : starter_(std::move(starter)) {}

  std::string_view name() const override { return "trackpad"; }

  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    auto started = starter_ ? starter_() : trackpad::start();
    if (!started) return support::fail(started.error());
    state.trackpad_input = *started;
    return {};
  }

  void register_rows(server::RowTable& rows) override {
    rows["trackpad.mode"] = trackpad_mode;
    rows["trackpad.event"] = trackpad_event;
  }

  // A device that goes away leaves trackpad mode; its held button is released.
  void on_token_released(const server::CompanionState& state, std::string_view token, server::ReleaseReason) override {
    server::set_trackpad_mode(state, token, false);
  }

 private:
  Starter starter_;
};

}  // namespace

std::shared_ptr<server::Feature> feature(Starter starter) {
  return std::make_shared<TrackpadFeature>(std::move(starter));
}

}  // namespace trackpad
