// The feature seam: rows by wire type, the device release that runs once, media packets offered
// in list order, and the ports of a run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/dispatch_doubles.h"
#include "fixtures/service_doubles.h"
#include "server/feature.h"
#include "support/random.h"

using server::ReleaseReason;

namespace {

struct Rig {
  std::shared_ptr<fixtures::CallLog> log = std::make_shared<fixtures::CallLog>();
  server::CompanionState state = server::make_bare_state(support::new_token());
};

TEST(Features, RowsAreFoundByTheirExactWireType) {
  Rig rig;
  auto first = std::make_shared<fixtures::RecordingFeature>(rig.log, "first");
  first->row_types = {{"keyboard.event", "first"}, {"media.control", "first"}};
  auto second = std::make_shared<fixtures::RecordingFeature>(rig.log, "second");
  second->row_types = {{"button.invoke", "second"}};
  server::Features features({first, second});
  EXPECT_TRUE(features.row("keyboard.event"));
  EXPECT_TRUE(features.row("button.invoke"));
  EXPECT_FALSE(features.row("keyboard.events"));
  EXPECT_FALSE(features.row("Keyboard.event"));
  EXPECT_FALSE(features.row(""));

  boost::asio::io_context io;
  const auto ctx = fixtures::run_context(rig.state);
  const nlohmann::json message = {{"type", "button.invoke"}};
  boost::asio::co_spawn(io, (*features.row("button.invoke"))(ctx, "phone", message, true), [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(rig.log->entries(), std::vector<std::string>{"second button.invoke phone cable"});
}

TEST(Features, ReleaseReachesEveryFeatureInListOrderWithItsReason) {
  Rig rig;
  fixtures::attach_features(rig.state, {std::make_shared<fixtures::RecordingFeature>(rig.log, "a"),
                                        std::make_shared<fixtures::RecordingFeature>(rig.log, "b")});
  const std::pair<ReleaseReason, const char*> reasons[] = {{ReleaseReason::session_end, "session_end"},
                                                           {ReleaseReason::input_session_end, "input_session_end"},
                                                           {ReleaseReason::revoked, "revoked"},
                                                           {ReleaseReason::unpaired, "unpaired"}};
  for (auto [reason, name] : reasons) server::release_token(rig.state, "phone", reason);
  std::vector<std::string> expected;
  for (auto [reason, name] : reasons) {
    expected.push_back(std::string("a.release phone ") + name);
    expected.push_back(std::string("b.release phone ") + name);
  }
  EXPECT_EQ(rig.log->entries(), expected);
}

TEST(Features, TheReleaseGuardReleasesExactlyOnce) {
  Rig rig;
  fixtures::attach_features(rig.state, {std::make_shared<fixtures::RecordingFeature>(rig.log, "f")});
  {
    server::TokenReleaseGuard guard(rig.state, "phone", ReleaseReason::session_end);
    guard.release();
    guard.release();
  }
  { server::TokenReleaseGuard dropped(rig.state, "tablet", ReleaseReason::input_session_end); }
  EXPECT_EQ(rig.log->entries(),
            (std::vector<std::string>{"f.release phone session_end", "f.release tablet input_session_end"}));
}

TEST(Features, ABareBundleReleasesNothingAndServesNoRow) {
  Rig rig;
  server::release_token(rig.state, "phone", ReleaseReason::unpaired);  // no features: nothing to call
  EXPECT_FALSE(rig.state.features);
}

TEST(Features, AMediaPacketGoesToTheFirstFeatureThatTakesIt) {
  Rig rig;
  auto refuses = std::make_shared<fixtures::RecordingFeature>(rig.log, "refuses");
  auto takes = std::make_shared<fixtures::RecordingFeature>(rig.log, "takes");
  takes->takes_media = true;
  auto later = std::make_shared<fixtures::RecordingFeature>(rig.log, "later");
  later->takes_media = true;
  server::Features features({refuses, takes, later});
  const auto ctx = fixtures::run_context(rig.state);
  const std::uint8_t payload[] = {1, 2, 3};
  EXPECT_TRUE(features.media_packet(ctx, "phone", 1, 7, payload, false));
  EXPECT_EQ(rig.log->entries(), std::vector<std::string>{"takes.media phone kind=1 seq=7 bytes=3 network"});

  server::Features nobody({refuses});
  EXPECT_FALSE(nobody.media_packet(ctx, "phone", 2, 0, payload, true));
}

TEST(PortPlan, EveryPortFollowsP) {
  const auto plan = server::PortPlan::for_port(5000, "127.0.0.1");
  EXPECT_EQ(plan.host, "127.0.0.1");
  EXPECT_EQ(plan.http, 5000);
  EXPECT_EQ(plan.trackpad_udp, 5001);
  EXPECT_EQ(plan.lan_discovery, 5002);
  EXPECT_EQ(plan.secure, 5003);
  EXPECT_EQ(plan.fast_lane, 5004);
  const server::PortPlan desktop;
  EXPECT_EQ(desktop.http, 4177);
  EXPECT_EQ(desktop.fast_lane, 4181);
}

}  // namespace
