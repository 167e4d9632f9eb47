// The keyboard as a feature of the companion server: the Keyboard service, the "keyboard.event"
// row and the release of a departing device's held keys. Its hold stops and joins the remote
// keyboard's worker and the system-gesture thread.
#include <atomic>
#include <string>

#include "keyboard/keyboard.h"
#include "keyboard/output.h"
#include "keyboard/remote.h"
#include "keyboard/system_keys.h"
#include "media/media_control.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/input_session.h"
#include "support/json.h"
#include "support/log.h"

namespace keyboard {
namespace {

constexpr const char* kTag = "[brisquell] ";
constexpr const char* kNotRunning = "remote keyboard worker unavailable: the remote keyboard is not running";

// Everything the keyboard runs: one helper client, the remote keyboard and the gesture queue.
class Host final : public Keyboard, public KeyboardHelperProbe {
 public:
  explicit Host(const Options& options)
      : out_(std::make_shared<KeyOutput>(std::make_shared<virtual_hid::SharedKeyboardClient>(options.start_helper))),
        remote_(out_),
        gestures_(out_) {}

  support::Status send_hotkey(const nlohmann::json& action) override { return out_->send_hotkey(action); }
  support::Status queue_system_gesture(std::string_view key) override { return gestures_.queue(key); }

  bool helper_ready_without_input() override { return out_->hid().ready_without_input(); }
  // Once the keyboard has stopped, no helper is started for a probe.
  bool send_empty_report() override { return running() && out_->hid().send_keyboard_report(0, {}); }

  RemoteKeyboard& remote() { return remote_; }

  // Between attach and the end of the program.
  bool running() const { return running_.load(); }
  void set_running() { running_.store(true); }

  void use_media(std::shared_ptr<media::MediaControl> media) {
    if (!media) return out_->set_media_command({});
    out_->set_media_command([media = std::move(media)](std::string_view word) { return media->command(word); });
  }

  // Both threads stopped and joined; later input is refused.
  void stop() {
    running_.store(false);
    remote_.stop();
    gestures_.stop();
    out_->set_media_command({});
  }

 private:
  std::shared_ptr<KeyOutput> out_;
  RemoteKeyboard remote_;
  GestureQueue gestures_;
  std::atomic<bool> running_{false};
};

class StopOnDrop {
 public:
  explicit StopOnDrop(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() { host_->stop(); }

 private:
  std::shared_ptr<Host> host_;
};

class KeyboardFeature final : public server::Feature {
 public:
  explicit KeyboardFeature(Options options) : options_(std::move(options)) {}

  std::string_view name() const override { return "keyboard"; }

  void provide(server::ServiceRegistry& services) override {
    host_ = std::make_shared<Host>(options_);
    services.provide<Keyboard>(host_);
    services.provide<KeyboardHelperProbe>(host_);
  }

  // The media keys fall back to the media feature's control when the program has one.
  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    if (!host_) return support::fail("the keyboard was not offered before it attached");
    host_->use_media(state.features ? state.features->services().find<media::MediaControl>() : nullptr);
    host_->set_running();
    return server::RunHold(std::make_shared<StopOnDrop>(host_));
  }

  void register_rows(server::RowTable& rows) override {
    rows["keyboard.event"] = [this](const server::RunContext& ctx, std::string_view token,
                                    const nlohmann::json& message, bool) -> boost::asio::awaitable<void> {
      server::mark_trackpad_activity(ctx.state);
      auto host = host_;
      support::Status handled =
          host && host->running() ? host->remote().handle(token, message) : support::fail(kNotRunning);
      if (!handled) failures_->log("keyboard.event failed", kTag, "keyboard.event failed: " + support::escape(handled.error()));
      co_return;
    };
  }

  // A device that goes away lets go of the keys it holds down.
  void on_token_released(const server::CompanionState&, std::string_view token, server::ReleaseReason) override {
    if (auto host = host_) host->remote().release(token);
  }

 private:
  Options options_;
  std::shared_ptr<Host> host_;
  // A device can send refused events as fast as it likes; their lines are limited.
  std::shared_ptr<support::LogLimiter> failures_ = std::make_shared<support::LogLimiter>();
};

}  // namespace

std::shared_ptr<server::Feature> feature(Options options) { return std::make_shared<KeyboardFeature>(std::move(options)); }

}  // namespace keyboard
