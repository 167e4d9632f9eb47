// Test doubles shared by the USB link tests: cable services that stay inside the test, and a
// paired device in a bare state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cable_transport/cable_session.h"
#include "server/state.h"
#include "support/random.h"

namespace usb_links {

// Cable services that stay inside the test: messages are recorded instead of dispatched,
// connections are not registered anywhere, every push passes the delivery filter; the rest
// (fast-lane offers, media consumers) are the program's own.
class RecordingServices final : public cable_transport::CableServices {
 public:
  boost::asio::awaitable<void> handle_client_message(const server::CompanionState&, std::string_view token,
                                              std::string_view text) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(text);
    co_return;
  }
  std::shared_ptr<void> register_connection(const server::CompanionState&, std::string_view) override {
    return std::make_shared<int>(0);
  }
  bool should_send_to_token(const server::CompanionState&, std::string_view, std::string_view) override { return true; }
  void end_input_session(const server::CompanionState&, std::string_view) override {}

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

inline std::string pair_device(const server::CompanionState& state, const std::string& platform = "ios") {
  const std::string token = support::new_token();
  auto model = state.lock_model();
  server::Device device;
  device.id = support::uuid_v4();
  device.name = "Test phone";
  device.platform = platform;
  device.paired_at = "2025-01-01T00:00:00.000Z";
  model->devices_by_token[token] = device;
  return token;
}

}  // namespace usb_links
