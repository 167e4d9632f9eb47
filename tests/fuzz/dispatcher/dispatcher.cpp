// Arbitrary text to the client message dispatcher, from a paired device, over a WebSocket and
// over a cable. The program's trackpad, game controller and clipboard features run over small
// stand-ins that accept everything (the second screen has a display for the device, so touches
// reach their parsing too); types no feature serves get the dispatcher's own answers. The
// dispatcher must answer or ignore every text without crashing, and leave its pushes valid JSON.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "clipboard/clipboard.h"
#include "clipboard/clipboard_bridge.h"
#include "gamepad/gamepad.h"
#include "gamepad/gamepad_input.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "server_dispatch/dispatcher.h"
#include "support/blocking_pool.h"
#include "trackpad/trackpad.h"
#include "trackpad/trackpad_input.h"
#include "../paired_state.h"

namespace {

constexpr std::string_view kToken = "fuzz-device-token";

struct AcceptingTrackpad final : trackpad::TrackpadInput {
  support::Status handle(const nlohmann::json&, std::string_view) override { return {}; }
  void release_stream(std::string_view) override {}
};

struct AcceptingGamepad final : gamepad::GamepadInput {
  support::Status activate(std::string_view) override { return {}; }
  void deactivate(std::string_view) override {}
  support::Status handle(const nlohmann::json&, std::string_view) override { return {}; }
};

struct AcceptingClipboard final : clipboard::ClipboardBridge {
  void set_enabled(bool) override {}
  bool enabled() const override { return true; }
  std::optional<std::string> latest_message() const override { return std::nullopt; }
  support::Status apply_remote(std::string_view id, std::string_view, std::string_view) override {
    if (id.size() < 8) return support::fail("invalid_clipboard_id");
    return {};
  }
};

struct Harness {
  std::filesystem::path config_dir = make_config_dir();
  server::CompanionState state;
  server::TextChannel::Receiver pushes;
  boost::asio::io_context runtime;
  server::RunContext ctx;

  Harness() : state(make_state()), pushes(state.broadcast_tx.subscribe()) {
    server::FeatureList features = {
        clipboard::feature([](const server::TextChannel::Sender&) -> support::Result<clipboard::ClipboardBridgeHandle> {
          return clipboard::ClipboardBridgeHandle(std::make_shared<AcceptingClipboard>());
        }),
        gamepad::feature([]() -> support::Result<gamepad::GamepadInputHandle> {
          return gamepad::GamepadInputHandle(std::make_shared<AcceptingGamepad>());
        }),
        trackpad::feature([]() -> support::Result<trackpad::TrackpadInputHandle> {
          return trackpad::TrackpadInputHandle(std::make_shared<AcceptingTrackpad>());
        }),
    };
    for (const auto& feature : features)
      if (!feature->attach(state)) std::abort();
    state.features = std::make_shared<const server::Features>(std::move(features));
    ctx.state = state;
    ctx.blocking = std::make_shared<support::BlockingPool>();
  }

  ~Harness() {
    std::error_code ec;
    if (!config_dir.empty()) std::filesystem::remove_all(config_dir, ec);
  }

  // The model reads the configuration folder: give it an empty one of its own.
  static std::filesystem::path make_config_dir() { return fuzz_support::make_config_dir("dispatch"); }
  static server::CompanionState make_state() { return fuzz_support::paired_state(kToken); }

  void run(std::string_view text, bool via_cable) {
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, kToken, text, via_cable),
                          boost::asio::detached);
    runtime.restart();
    runtime.run();
    for (;;) {
      auto r = pushes.try_recv();
      if (r.status == server::TextChannel::Status::Empty || r.status == server::TextChannel::Status::Closed) break;
      if (r.item && !nlohmann::json::accept(*r.item)) std::abort();  // every push is valid JSON
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  harness.run(text, false);
  harness.run(text, true);
  // Leave trackpad mode so the client set does not carry over between inputs.
  harness.run(R"({"type":"trackpad.mode","active":false})", false);
  return 0;
}
