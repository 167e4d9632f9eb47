// The feature seam: rows by wire type, the device release that runs once, media packets offered
// in list order, the ports of a run, services between features, the holds that stop what
// features start, and the session-open and push hooks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/common.h"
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
  auto attached = fixtures::attach_features(rig.state, {std::make_shared<fixtures::RecordingFeature>(rig.log, "a"),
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
  auto attached = fixtures::attach_features(rig.state, {std::make_shared<fixtures::RecordingFeature>(rig.log, "f")});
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

// ---- Services, holds and the session hooks -----------------------------------------------------

namespace seam {

// An interface one feature offers and another uses.
class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() const = 0;
};

class FixedGreeter final : public Greeter {
 public:
  std::string greet() const override { return "hello"; }
};

// Records its attach and the end of its hold in a shared log; offers a Greeter when asked to,
// fails its attach when asked to, and looks up a Greeter when it attaches.
class StagedFeature final : public server::Feature {
 public:
  StagedFeature(std::shared_ptr<fixtures::CallLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}

  std::string_view name() const override { return name_; }
  void provide(server::ServiceRegistry& services) override {
    if (offers_greeter) services.provide<Greeter>(std::make_shared<FixedGreeter>());
  }
  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    auto greeter = state.features->services().find<Greeter>();
    log_->add(name_ + ".attach " + (greeter ? greeter->greet() : "no greeter"));
    if (fails) return support::fail(name_ + " could not start its worker");
    return server::RunHold(static_cast<void*>(nullptr), [log = log_, name = name_](void*) { log->add(name + ".stop"); });
  }
  void on_session_open(const server::CompanionState&, std::string_view token,
                       std::vector<std::string>& first_texts) override {
    if (!first_text.empty()) first_texts.push_back(first_text + " for " + std::string(token));
  }
  bool holds_back_push(const server::CompanionState&, std::string_view token,
                       const server::PushEnvelope& push) const override {
    return push.type && *push.type == held_type && token == "phone";
  }

  bool offers_greeter = false;
  bool fails = false;
  std::string first_text;
  std::string held_type = "-";

 private:
  std::shared_ptr<fixtures::CallLog> log_;
  std::string name_;
};

}  // namespace seam

TEST(Features, AServiceOfferedByALaterFeatureIsFoundAtAttachAndGoneAfterTheStop) {
  Rig rig;
  auto user = std::make_shared<seam::StagedFeature>(rig.log, "user");
  auto offerer = std::make_shared<seam::StagedFeature>(rig.log, "offerer");
  offerer->offers_greeter = true;
  auto attached = server::attach_features(rig.state, {user, offerer});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_EQ(rig.log->entries(), (std::vector<std::string>{"user.attach hello", "offerer.attach hello"}));
  ASSERT_TRUE(rig.state.features->services().find<seam::Greeter>());

  attached->stop();
  EXPECT_EQ(rig.log->entries(), (std::vector<std::string>{"user.attach hello", "offerer.attach hello", "offerer.stop",
                                                          "user.stop"}))
      << "holds are dropped in reverse list order";
  EXPECT_FALSE(rig.state.features->services().find<seam::Greeter>()) << "the registry is emptied at the end";
  attached->stop();
  EXPECT_EQ(rig.log->entries().size(), 4u) << "a second stop changes nothing";
}

TEST(Features, AMissingServiceIsAnEmptyHandle) {
  Rig rig;
  auto user = std::make_shared<seam::StagedFeature>(rig.log, "user");
  auto attached = server::attach_features(rig.state, {user});
  ASSERT_TRUE(attached);
  EXPECT_EQ(rig.log->entries(), std::vector<std::string>{"user.attach no greeter"});
  EXPECT_EQ(rig.state.features->services().find<seam::Greeter>(), nullptr);
}

TEST(Features, AFailedAttachStopsTheFeaturesAttachedBeforeItInReverseOrder) {
  Rig rig;
  auto a = std::make_shared<seam::StagedFeature>(rig.log, "a");
  auto b = std::make_shared<seam::StagedFeature>(rig.log, "b");
  auto broken = std::make_shared<seam::StagedFeature>(rig.log, "broken");
  auto never = std::make_shared<seam::StagedFeature>(rig.log, "never");
  broken->fails = true;
  auto attached = server::attach_features(rig.state, {a, b, broken, never});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error(), "broken could not start its worker");
  EXPECT_EQ(rig.log->entries(), (std::vector<std::string>{"a.attach no greeter", "b.attach no greeter",
                                                          "broken.attach no greeter", "b.stop", "a.stop"}));
}

TEST(Features, DroppingTheAttachedFeaturesStopsThem) {
  Rig rig;
  {
    auto attached = server::attach_features(rig.state, {std::make_shared<seam::StagedFeature>(rig.log, "f")});
    ASSERT_TRUE(attached);
    server::AttachedFeatures moved = std::move(*attached);
  }
  EXPECT_EQ(rig.log->entries(), (std::vector<std::string>{"f.attach no greeter", "f.stop"}));
}

TEST(Features, SessionOpenTextsComeInListOrderAndPushesAreHeldBackByAnyFeature) {
  Rig rig;
  auto first = std::make_shared<seam::StagedFeature>(rig.log, "first");
  first->first_text = "one";
  auto quiet = std::make_shared<seam::StagedFeature>(rig.log, "quiet");
  auto second = std::make_shared<seam::StagedFeature>(rig.log, "second");
  second->first_text = "two";
  second->held_type = "clipboard.update";
  auto attached = server::attach_features(rig.state, {first, quiet, second});
  ASSERT_TRUE(attached);
  EXPECT_EQ(rig.state.features->session_open(rig.state, "phone"),
            (std::vector<std::string>{"one for phone", "two for phone"}));

  server::PushEnvelope push;
  push.json = true;
  push.type = "clipboard.update";
  EXPECT_TRUE(rig.state.features->holds_back_push(rig.state, "phone", push));
  EXPECT_FALSE(rig.state.features->holds_back_push(rig.state, "tablet", push));
  push.type = "state.patch";
  EXPECT_FALSE(rig.state.features->holds_back_push(rig.state, "phone", push));
}

TEST(Features, TheProgramEndsItsFeaturesWhenTheLastAdminCopyGoes) {
  fixtures::TempConfigDir config;
  auto log = std::make_shared<fixtures::CallLog>();
  {
    auto admin = server::PairingAdmin::create({std::make_shared<seam::StagedFeature>(log, "f")});
    ASSERT_TRUE(admin) << admin.error();
    server::PairingAdmin copy = *admin;
    copy.stop_features();
    EXPECT_EQ(log->entries(), (std::vector<std::string>{"f.attach no greeter", "f.stop"}));
  }
  EXPECT_EQ(log->entries().size(), 2u) << "stopped once";
  {
    auto admin = server::PairingAdmin::create({std::make_shared<seam::StagedFeature>(log, "g")});
    ASSERT_TRUE(admin);
  }
  EXPECT_EQ(log->entries().back(), "g.stop");
}
