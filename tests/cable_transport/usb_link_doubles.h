// Test doubles shared by the USB link tests: a paired device in a bare state, and a recording
// feature behind the program's own dispatcher, so the messages a phone sends over a link can
// be seen where they arrive.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dispatch_doubles.h"
#include "fixtures/service_doubles.h"
#include "server/feature.h"
#include "server/state.h"
#include "support/random.h"

namespace usb_links {

// The rows a link test's phone uses: every message that reaches one is noted in `log` as
// "row <type> <token> <network|cable>" ("client.hello" among them, so admissions show too).
struct LinkFeatures {
  std::shared_ptr<fixtures::CallLog> log = std::make_shared<fixtures::CallLog>();
  std::shared_ptr<fixtures::RecordingFeature> rows = [this] {
    auto f = std::make_shared<fixtures::RecordingFeature>(log, "link");
    for (const char* type : {"client.hello", "media.control", "device.heartbeat"}) f->row_types.emplace_back(type, "row");
    return f;
  }();

  void attach(server::CompanionState& state) { attached = fixtures::attach_features(state, {rows}); }
  server::AttachedFeatures attached;

  // The messages that reached a row, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& entry : log->entries())
      if (entry.starts_with("row ")) out.push_back(entry);
    return out;
  }
  // Waits (at most `limit`) until at least `n` messages reached a row.
  bool wait_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (messages().size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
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
