// The trackpad worker thread with real helper processes: the fake helper reads the exact
// click, button and scroll lines; the real keelhid turns a scroll line into wheel reports.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

#include "fixtures/common.h"
#include "fixtures/fake_helper.h"
#include "platform/sim.h"
#include "trackpad/trackpad.h"
#include "trackpad/worker.h"

using namespace trackpad;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json event(json e) {
  e["type"] = "trackpad.event";
  return e;
}

const json kContact = event({{"event", "contact"}, {"active", true}, {"fingers", 2}});
const json kSample = event({{"event", "scroll"}, {"dx", 0}, {"dy", 10}, {"dt", 0.004}, {"natural", true}});
const json kStill = event({{"event", "contact"}, {"active", false}, {"fingers", 0}});

void stop(StartedWorker& w) {
  w.input.reset();
  ASSERT_EQ(w.finished.wait_for(10s), std::future_status::ready);
}

}  // namespace

TEST(TrackpadHelperRoad, FakeHelperReadsExactClickButtonAndScrollLines) {
  platform::sim_reset();
  fixtures::FakeHelper fake("ready");
  auto started = start_worker();
  ASSERT_TRUE(started) << started.error();
  auto& input = *started->input;
  const json sequence[] = {
      event({{"event", "click"}, {"button", "left"}}),
      event({{"event", "button"}, {"button", "right"}, {"active", true}}),
      event({{"event", "button"}, {"button", "right"}, {"active", false}}),
      kContact, kSample,
  };
  for (const auto& e : sequence) ASSERT_TRUE(input.handle(e, "token-a"));
  const std::vector<std::string> expected = {
      R"({"button":"left","type":"click"})",
      R"({"active":true,"button":"right","type":"button"})",
      R"({"active":false,"button":"right","type":"button"})",
      R"({"dx":0,"dy":-37,"type":"scroll"})",
      R"({"dx":0,"dy":-8,"type":"scroll"})",
      R"({"dx":0,"dy":-2,"type":"scroll"})",
  };
  EXPECT_EQ(fake.wait_for_lines(expected.size()), expected);

  // A release with dy 20 glides on for 156 outputs, whatever the frames' timing.
  ASSERT_TRUE(input.handle(kStill, "token-a"));
  ASSERT_TRUE(input.handle(kContact, "token-a"));
  ASSERT_TRUE(input.handle(event({{"event", "contact"}, {"active", false}, {"dx", 0}, {"dy", 20}}), "token-a"));
  auto glide = fake.wait_for_lines(expected.size() + 156);
  ASSERT_EQ(glide.size(), expected.size() + 156);
  std::vector<int> dys;
  for (std::size_t i = expected.size(); i < glide.size(); ++i) dys.push_back(json::parse(glide[i])["dy"].get<int>());
  EXPECT_EQ(dys.front(), -66);
  EXPECT_EQ(std::accumulate(dys.begin(), dys.end(), 0), -3611);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.lines().size(), expected.size() + 156) << "nothing after the glide stopped";
  stop(*started);
}

TEST(TrackpadHelperRoad, RealHelperPutsMinusDyOnItsWheel) {
  fixtures::RealHelperEnv real(KEELHID_BINARY);
  auto started = start_worker();
  ASSERT_TRUE(started) << started.error();
  for (const auto& e : {event({{"event", "click"}, {"button", "right"}}), kContact, kSample})
    ASSERT_TRUE(started->input->handle(e, "token-a"));

  // The right button goes down and up, then the wheel turns up by 37, 8 and 2 for scroll
  // lines with dy -37, -8 and -2.
  const std::vector<std::string> expected = {"0200000000", "0000000000", "0000002500", "0000000800", "0000000200"};
  EXPECT_EQ(fixtures::wait_for_hid_reports(real.journal(), expected.size()), expected);
  stop(*started);
}
