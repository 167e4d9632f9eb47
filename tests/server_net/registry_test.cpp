// The connection registry and the delivery filter on a bare state bundle (no sockets).
#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "server/config.h"
#include "server/input_activity.h"
#include "server_net/fakes.h"
#include "server_net/registry.h"
#include "support/random.h"
#include "trackpad/trackpad.h"

namespace {

using server::ConnectionKind;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = server::make_bare_state(desktop_);
    rx_ = state_.broadcast_tx.subscribe();
  }

  // The token's input session still runs while its binary channel exists (ending the session
  // removes it).
  bool has_binary_channel(const std::string& token) { return state_.binary_routes->lock()->contains(token); }

  std::string pair(const std::string& platform) {
    std::string token = support::new_token();
    auto model = state_.lock_model();
    server::Device d;
    d.id = support::uuid_v4();
    d.name = platform + " device";
    d.platform = platform;
    d.paired_at = server::iso_from_now(0);
    model->devices_by_token[token] = d;
    model->sync_devices();
    return token;
  }

  // The devices patches broadcast since the last call.
  std::vector<nlohmann::json> patches() {
    std::vector<nlohmann::json> out;
    for (auto r = rx_.try_recv(); r.status == server::TextChannel::Status::Value; r = rx_.try_recv())
      out.push_back(nlohmann::json::parse(*r.item));
    return out;
  }

  server::Device device(const std::string& token) {
    auto model = state_.lock_model();
    return model->devices_by_token.at(token);
  }

  fixtures::TempConfigDir config_;
  std::string desktop_ = support::new_token();
  server::CompanionState state_;
  server::TextChannel::Receiver rx_;
};

TEST_F(RegistryTest, TwoWebSocketSessionsOfOneToken) {
  auto phone = pair("ios");
  auto media = state_.binary_messages(phone);
  {
    auto first = server::register_connection(state_, phone, ConnectionKind::network);
    auto p = patches();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["type"], "state.patch");
    EXPECT_TRUE(p[0]["state"].contains("devices"));
    EXPECT_EQ(device(phone).is_connected, true);
    EXPECT_EQ(device(phone).connection_type, "network");
    {
      auto second = server::register_connection(state_, phone, ConnectionKind::network);
      EXPECT_TRUE(patches().empty()) << "nothing changed";
    }
    EXPECT_TRUE(patches().empty()) << "still connected";
    EXPECT_EQ(device(phone).is_connected, true);
  }
  auto p = patches();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(device(phone).is_connected, false);
  EXPECT_TRUE(has_binary_channel(phone)) << "the end of a network connection never ends the input session";
  auto model = state_.lock_model();
  EXPECT_FALSE(model->connection_counts.contains(phone)) << "the entry goes with the last connection";
}

TEST_F(RegistryTest, NetworkAndCableOfOneToken) {
  auto phone = pair("android");
  auto media = state_.binary_messages(phone);
  auto network = server::register_connection(state_, phone, ConnectionKind::network);
  {
    auto cable = server::register_connection(state_, phone, ConnectionKind::cable);
    EXPECT_EQ(device(phone).connection_type, "both");
    patches();
  }
  EXPECT_EQ(device(phone).connection_type, "network");
  EXPECT_EQ(patches().size(), 1u);
  EXPECT_FALSE(has_binary_channel(phone)) << "the last cable connection ends the input session";
  EXPECT_EQ(media.try_recv().status, server::BinaryChannel::Status::Closed);
}

TEST_F(RegistryTest, GuardOfARemovedEntryChangesNothing) {
  auto phone = pair("ios");
  auto other = pair("ios");
  auto keep = server::register_connection(state_, other, ConnectionKind::network);
  auto media = state_.binary_messages(phone);
  {
    auto cable = server::register_connection(state_, phone, ConnectionKind::cable);
    // Self-revocation removes the token's entry while its session still runs.
    auto model = state_.lock_model();
    model->connection_counts.erase(phone);
    model->devices_by_token.erase(phone);
    model->sync_devices();
  }
  patches();
  EXPECT_TRUE(has_binary_channel(phone)) << "a cable guard whose entry is gone held no counting connection";

  // With no entries at all the drop stops at once.
  auto lone = pair("ios");
  auto lone_media = state_.binary_messages(lone);
  {
    auto g = server::register_connection(state_, lone, ConnectionKind::cable);
    state_.lock_model()->connection_counts.clear();
    patches();
  }
  EXPECT_TRUE(patches().empty());
  EXPECT_TRUE(has_binary_channel(lone));
}

TEST_F(RegistryTest, MovedGuardCountsOnce) {
  auto phone = pair("ios");
  {
    auto g = server::register_connection(state_, phone, ConnectionKind::network);
    auto moved = std::move(g);
    EXPECT_EQ(state_.lock_model()->connection_counts.at(phone).network, 1u);
  }
  EXPECT_FALSE(state_.lock_model()->connection_counts.contains(phone));
}

TEST_F(RegistryTest, DeliveryFilterTable) {
  fixtures::ScopedManualClock clock;
  auto clip = std::make_shared<harness::FakeClipboard>();
  // The consent rule is the clipboard feature's: it holds clipboard entries back; the patches
  // held back from devices in trackpad mode are the trackpad feature's.
  auto attached = fixtures::attach_features(
      state_, {clipboard::feature([clip](const auto&) -> support::Result<clipboard::ClipboardBridgeHandle> { return clip; }),
               trackpad::feature([]() -> support::Result<trackpad::TrackpadInputHandle> { return nullptr; })});
  auto phone = pair("ios");
  auto trackpad = pair("android");
  auto unpaired = support::new_token();
  fixtures::trackpad_service(state_)->set_mode(state_, trackpad, true);
  auto activity = state_.features->services().find<server::InputActivity>();
  ASSERT_TRUE(activity);

  enum Hot { any, hot, cold };
  struct Case {
    const char* why;
    std::string token;
    std::string text;
    bool clipboard_on;
    Hot hot;
    bool sent;
  };
  const std::string sys = R"({"type":"state.patch","state":{"system":{"cpu":1}}})";
  const std::string music = R"({"type":"state.patch","state":{"music":{}}})";
  const std::string media = R"({"type":"state.patch","state":{"music":{},"lyrics":{},"system":{}}})";
  const std::string mixed = R"({"type":"state.patch","state":{"music":{},"devices":[]}})";
  const std::string clip_msg = R"({"type":"clipboard.update","text":"x"})";
  const std::vector<Case> cases = {
      {"plain push to a phone", phone, R"({"type":"x"})", false, any, true},
      {"not JSON reaches a phone", phone, "not json", false, any, true},
      {"not JSON reaches a trackpad client", trackpad, "not json", false, hot, true},
      {"unpaired token gets nothing", unpaired, R"({"type":"x"})", false, any, false},
      {"unpaired even when addressed", unpaired, R"({"type":"x","targetToken":")" + unpaired + R"("})", false, any, false},
      {"addressed to another", phone, R"({"type":"x","targetToken":")" + trackpad + R"("})", false, any, false},
      {"addressed to this one", phone, R"({"type":"x","targetToken":")" + phone + R"("})", false, any, true},
      {"targetToken null is ignored", phone, R"({"type":"x","targetToken":null})", false, any, true},
      {"desktop only, phone", phone, R"({"type":"x","desktopOnly":true})", false, any, false},
      {"desktop only wins over targetToken", desktop_, R"({"type":"x","desktopOnly":true,"targetToken":")" + phone + R"("})",
       false, any, true},
      {"desktop only false is ignored", phone, R"({"type":"x","desktopOnly":false})", false, any, true},
      {"desktop only as text is ignored", phone, R"({"type":"x","desktopOnly":"true"})", false, any, true},
      {"clipboard while sharing is off", phone, clip_msg, false, any, false},
      {"clipboard while off, even to the desktop", desktop_, clip_msg, false, any, false},
      {"clipboard while sharing is on", phone, clip_msg, true, any, true},
      {"system patch to a trackpad client, cold", trackpad, sys, false, cold, false},
      {"system patch to a trackpad client, hot", trackpad, sys, false, hot, false},
      {"system patch to a phone", phone, sys, false, hot, true},
      {"music patch to a trackpad client, hot", trackpad, music, false, hot, false},
      {"music patch to a trackpad client, cold", trackpad, music, false, cold, true},
      {"media and system patch, hot", trackpad, media, false, hot, false},
      {"media and system patch, cold", trackpad, media, false, cold, true},
      {"patch with devices, hot", trackpad, mixed, false, hot, true},
      {"empty patch to a trackpad client", trackpad, R"({"type":"state.patch","state":{}})", false, cold, false},
      {"patch without state", trackpad, R"({"type":"state.patch"})", false, cold, false},
      {"snapshot to a trackpad client, hot", trackpad, R"({"type":"state.snapshot","state":{}})", false, hot, true},
      // Only the top-level object's members count, and a member given twice counts with its
      // last value, as in the parsed value.
      {"nested type is no type", phone, R"({"type":"x","data":{"type":"clipboard.update"}})", false, any, true},
      {"array holding an object has no fields", phone, R"([{"type":"clipboard.update"}])", false, any, true},
      {"desktop only given twice, last false", phone, R"({"desktopOnly":true,"type":"x","desktopOnly":false})", false,
       any, true},
      {"desktop only given twice, last true", phone, R"({"desktopOnly":false,"desktopOnly":true})", false, any, false},
      {"addressed twice, last to this one", phone,
       R"({"targetToken":")" + trackpad + R"(","targetToken":")" + phone + R"("})", false, any, true},
      {"addressed twice, last to another", phone,
       R"({"targetToken":")" + phone + R"(","targetToken":")" + trackpad + R"("})", false, any, false},
      {"addressed, then null", phone, R"({"targetToken":")" + trackpad + R"(","targetToken":null})", false, any, true},
      {"type given twice, last not text", trackpad, R"({"type":"state.patch","state":{"system":{}},"type":1})", false,
       hot, true},
      {"state given twice, last system only", trackpad,
       R"({"type":"state.patch","state":{"devices":[]},"state":{"system":{}}})", false, hot, false},
      {"state given twice, last no object", trackpad, R"({"type":"state.patch","state":{"devices":[]},"state":[]})",
       false, cold, false},
      {"state keys given twice count once", trackpad, R"({"type":"state.patch","state":{"system":{},"system":1}})",
       false, cold, false},
      {"keys deeper in state do not count", trackpad, R"({"type":"state.patch","state":{"system":{"devices":[]}}})",
       false, cold, false},
      {"trailing text makes it no JSON", trackpad, R"({"type":"state.patch","state":{"system":{}}} x)", false, hot,
       true},
      {"cut short is no JSON", trackpad, R"({"type":"state.patch","state":{"system":{}})", false, hot, true},
  };
  for (const auto& c : cases) {
    clip->set_enabled(c.clipboard_on);
    if (c.hot == hot) {
      activity->mark();
    } else {
      clock->advance(std::chrono::seconds(3));  // past any earlier mark
    }
    EXPECT_EQ(server::should_send_to_token(state_, c.token, c.text), c.sent) << c.why;
    // The same message as the channel hands it out, asked twice (the second answer comes from
    // the fields read the first time).
    auto item = std::make_shared<const std::string>(c.text);
    EXPECT_EQ(server::should_send_to_token(state_, c.token, item), c.sent) << c.why << " (channel message)";
    EXPECT_EQ(server::should_send_to_token(state_, c.token, item), c.sent) << c.why << " (channel message again)";
  }
}

}  // namespace
