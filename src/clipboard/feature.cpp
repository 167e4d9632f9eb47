#include <nlohmann/json.hpp>

#include <string>

#include "clipboard/clipboard.h"
#include "clipboard/front.h"
#include "support/blocking_pool.h"
#include "support/json.h"
#include "server/run_context.h"

namespace clipboard {
namespace {

using support::json;

const std::string* text_field(const json& message, std::string_view key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

boost::asio::awaitable<void> clipboard_update(const ClipboardFront& front, const server::RunContext& ctx,
                                              std::string_view token, const json& message) {
  const std::string* id = text_field(message, "id");
  const std::string* text = text_field(message, "text");
  if (!id || !text) co_return;
  const std::string* given_source = text_field(message, "source");
  std::string source = given_source ? *given_source : "desktop";

  support::Status applied = support::fail("clipboard_unavailable");
  if (ClipboardBridgeHandle bridge = front.running()) {
    // The bridge waits up to 600 ms for its thread; that wait stays off the session's task.
    auto apply = [bridge, id = *id, text = *text, source] { return bridge->apply_remote(id, text, source); };
    auto outcome = co_await support::run_blocking(*ctx.blocking, apply);
    if (outcome) applied = std::move(*outcome);
  }
  if (applied) co_return;
  server::broadcast(ctx.state, json{{"type", "error"},
                                    {"code", applied.error()},
                                    {"message", "Clipboard update was rejected"},
                                    {"targetToken", std::string(token)}});
}

class ClipboardFeature final : public server::Feature {
 public:
  explicit ClipboardFeature(Starter starter) : starter_(std::move(starter)) {}

  std::string_view name() const override { return "clipboard"; }

  void provide(server::ServiceRegistry& services) override {
    services.provide<ClipboardBridge>(front_);
    services.provide<ClipboardFront>(front_);
  }

  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    if (!starter_) return {};
    auto started = starter_(state.broadcast_tx);
    if (!started) return support::fail(started.error());
    ClipboardBridgeHandle bridge = std::move(*started);
    if (bridge) bridge->set_enabled(read_clipboard_consent());
    front_->set_running(std::move(bridge));
    // Going, the hold takes the bridge out; its thread is joined when the last handle goes.
    return server::RunHold(std::shared_ptr<void>(nullptr, [front = front_](void*) { front->set_running(nullptr); }));
  }

  void register_rows(server::RowTable& rows) override {
    rows["clipboard.update"] = [front = front_](const server::RunContext& ctx, std::string_view token,
                                                const json& message, bool) -> boost::asio::awaitable<void> {
      co_await clipboard_update(*front, ctx, token, message);
    };
  }

  // A new session gets the latest clipboard entry.
  void on_session_open(const server::CompanionState&, std::string_view,
                       std::vector<std::string>& first_texts) override {
    if (auto clip = front_->latest_message()) first_texts.push_back(std::move(*clip));
  }

  // Without the user's consent, no clipboard entry leaves this computer.
  bool holds_back_push(const server::CompanionState&, std::string_view,
                       const server::PushEnvelope& push) const override {
    if (!push.type || *push.type != "clipboard.update") return false;
    return !front_->enabled();
  }

 private:
  Starter starter_;
  std::shared_ptr<ClipboardFront> front_ = std::make_shared<ClipboardFront>();
};

}  // namespace

support::Result<ClipboardBridgeHandle> start_system(const server::TextChannel::Sender& broadcast_tx) {
  return start(broadcast_tx);
}

std::shared_ptr<server::Feature> feature(Starter starter) {
  return std::make_shared<ClipboardFeature>(std::move(starter));
}

}  // namespace clipboard
