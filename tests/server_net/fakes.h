// Small honest doubles of neighbouring services the WebSocket session touches directly.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard_bridge.h"
#include "computer_control/computer_connections.h"
#include "fixtures/null_computer_connections.h"
#include "gamepad/gamepad_input.h"
#include "server_net/call_log.h"
#include "trackpad/trackpad_input.h"

namespace harness {

class FakeClipboard : public clipboard::ClipboardBridge {
 public:
  void set_enabled(bool e) override { enabled_ = e; }
  bool enabled() const override { return enabled_; }
  std::optional<std::string> latest_message() const override { return enabled_ ? latest : std::nullopt; }
  support::Status apply_remote(std::string_view, std::string_view, std::string_view) override { return support::ok(); }
  std::optional<std::string> latest;

 private:
  bool enabled_ = false;
};

class FakeGamepad : public gamepad::GamepadInput {
 public:
  explicit FakeGamepad(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  support::Status activate(std::string_view) override { return support::ok(); }
  void deactivate(std::string_view token) override { log_->add("gamepad_deactivate:" + std::string(token.substr(0, 6))); }
  support::Status handle(const nlohmann::json&, std::string_view) override { return support::ok(); }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeTrackpad : public trackpad::TrackpadInput {
 public:
  explicit FakeTrackpad(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  support::Status handle(const nlohmann::json&, std::string_view) override { return support::ok(); }
  void release_stream(std::string_view token) override { log_->add("trackpad_release:" + std::string(token.substr(0, 6))); }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeComputerConnections : public fixtures::NullComputerConnections {
 public:
  explicit FakeComputerConnections(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void unregister_inbound(std::string_view token, std::uint64_t) override {
    log_->add("unregister_inbound:" + std::string(token.substr(0, 6)));
  }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace harness
