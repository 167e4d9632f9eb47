// A worker driven by hand: the process clock is a manual one, frame steps are called
// directly, the helper (when there is one) records its lines, and system keys handed to the
// gesture worker are recorded too.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "trackpad/worker.h"

namespace trackpad_test {

// A pointer helper that keeps every line it is given and takes it, or refuses it.
struct RecordingLink final : virtual_hid::HelperLink {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> accept = std::make_shared<bool>(true);
  bool send_line(std::string_view line) override {
    lines->emplace_back(line);
    return *accept;
  }
  std::optional<bool> running() override { return true; }
};

inline constexpr trackpad::Point kNatural{1, -1};
inline constexpr trackpad::Point kNotNatural{-1, 1};

class SteppedWorker : public ::testing::Test {
 protected:
  SteppedWorker() {
    platform::sim_reset();
    platform::journal_clear();
  }
  ~SteppedWorker() override { platform::sim_reset(); }

  // with_helper: a recording helper that takes every line; otherwise none.
  void build(bool with_helper, trackpad::Point direction = kNatural) {
    std::unique_ptr<virtual_hid::HelperLink> link;
    lines = std::make_shared<std::vector<std::string>>();
    if (with_helper) {
      auto l = std::make_unique<RecordingLink>();
      lines = l->lines;
      helper_accepts = l->accept;
      link = std::move(l);
    }
    trackpad::WorkerHooks hooks;
    hooks.scroll_direction = direction;
    hooks.system_key = [this](std::string_view key) -> support::Status {
      system_keys.emplace_back(key);
      if (system_key_error) return support::fail(*system_key_error);
      return {};
    };
    worker = std::make_unique<trackpad::TrackpadWorker>(std::move(link), std::move(hooks));
  }

  support::Status send(const nlohmann::json& event, const std::string& source = "phone-token-aaaaaaaa") {
    auto e = trackpad::read_trackpad_event(event);
    EXPECT_TRUE(e) << event.dump();
    if (!e) return support::fail(e.error());
    return worker->enqueue(trackpad::StreamTrackpadEvent{*e, source});
  }
  void ok(const nlohmann::json& event, const std::string& source = "phone-token-aaaaaaaa") {
    auto s = send(event, source);
    ASSERT_TRUE(s) << event.dump() << ": " << s.error();
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(worker->flush_frame());
  }
  static std::vector<nlohmann::json> posts() { return platform::journal_entries("cg.post"); }
  static void put_cursor(double x, double y) { platform::sim_set("cursor", {{"x", x}, {"y", y}}); }

  fixtures::ScopedManualClock clock;
  fixtures::LogCapture logs;
  std::unique_ptr<trackpad::TrackpadWorker> worker;
  std::shared_ptr<std::vector<std::string>> lines;
  std::shared_ptr<bool> helper_accepts = std::make_shared<bool>(true);
  std::vector<std::string> system_keys;
  std::optional<std::string> system_key_error;
};

}  // namespace trackpad_test
