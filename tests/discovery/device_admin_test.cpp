// Unpairing one device and resetting the computer pairings: the tables, the registry file,
// the release of the token through the features, the revoked-token channel and the pushed
// device list.
#include <gtest/gtest.h>

#include <fstream>

#include "discovery/device_admin.h"
#include "discovery/discovery.h"
#include "lanes/lanes.h"
#include "fixtures/dispatch_doubles.h"
#include "server/config.h"
#include "fixtures/paired_state.h"
#include "support/private_file.h"
#include "transport_security/fast_lane.h"

using nlohmann::json;

namespace {

const std::string kPhone(64, '1');
const std::string kTablet(64, '2');
const std::string kComputerA(64, '3');
const std::string kComputerB(64, '4');

class DeviceAdmin : public ::testing::Test {
 protected:
  fixtures::TempConfigDir config;
  fixtures::PairedState t;
  server::TextChannel::Receiver pushes = t.state.broadcast_tx.subscribe();
  server::TextChannel::Receiver revoked = t.state.revoked_tokens.subscribe();
  server::AttachedFeatures attached;

  DeviceAdmin() {
    // Two recording features around the program's fast-lane feature, which revokes the
    // token's fast-lane sessions.
    attached = fixtures::attach_features(t.state, {std::make_shared<fixtures::RecordingFeature>(t.log, "camera"),
                                                   lanes::fast_lane_feature(),
                                                   std::make_shared<fixtures::RecordingFeature>(t.log, "computer")});
    for (const auto& token : {kPhone, kTablet, kComputerA, kComputerB}) t.state.fast_lanes->issue(token, "connection-" + token);
    t.pair(kPhone, "phone-1", "ios");
    t.pair(kTablet, "tablet-1", "android");
    t.pair(kComputerA, "computer-a", "computer");
    t.pair(kComputerB, "computer-b", "computer");
    auto model = t.state.lock_model();
    model->connection_counts[kPhone] = {1, 0};
    model->completed_pairings["request-phone-000001"] = {"s1", kPhone, model->devices_by_token[kPhone], {}, "10.0.0.2"};
    model->completed_pairings["request-tablet-00001"] = {"s1", kTablet, model->devices_by_token[kTablet], {}, "10.0.0.3"};
    model->completed_pairings["request-computer-001"] = {"s2", kComputerA, model->devices_by_token[kComputerA], {}, "10.0.0.4"};
  }
  std::filesystem::path registry() const { return config.path() / "paired-devices.json"; }

  std::vector<std::string> stored_ids() const {
    auto text = support::read_file(registry());
    EXPECT_TRUE(text) << text.error().message;
    if (!text) return {};
    auto stored = server::read_stored_devices(*text);
    EXPECT_TRUE(stored) << stored.error();
    std::vector<std::string> ids;
    for (const auto& s : *stored) ids.push_back(s.device.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<std::string> tokens_in_model() {
    auto model = t.state.lock_model();
    std::vector<std::string> ids;
    for (const auto& [token, device] : model->devices_by_token) ids.push_back(device.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<std::string> drain(server::TextChannel::Receiver& rx) {
    std::vector<std::string> out;
    for (auto r = rx.try_recv(); r; r = rx.try_recv()) out.push_back(*r.item);
    return out;
  }

  // The log after the game-controller double noted its start.
  std::vector<std::string> calls_after_setup() const {
    std::vector<std::string> out;
    for (auto& e : t.log->entries())
      if (e != "gamepad.start") out.push_back(e);
    return out;
  }

  static std::vector<std::string> released(const std::string& token, const char* reason) {
    return {"camera.release " + token + " " + reason, "computer.release " + token + " " + reason};
  }
};

TEST_F(DeviceAdmin, RevokingADeviceRemovesItEverywhereAndClosesItsSessions) {
  ASSERT_TRUE(server::revoke_device(t.state, "phone-1"));

  EXPECT_EQ(tokens_in_model(), (std::vector<std::string>{"computer-a", "computer-b", "desktop-dev", "tablet-1"}));
  {
    auto model = t.state.lock_model();
    EXPECT_FALSE(model->connection_counts.contains(kPhone));
    EXPECT_FALSE(model->completed_pairings.contains("request-phone-000001"));  // a retried confirmation gets nothing
    EXPECT_TRUE(model->completed_pairings.contains("request-tablet-00001"));
    EXPECT_EQ(model->app_state.devices.size(), 4u);
  }
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"computer-a", "computer-b", "tablet-1"}));
  EXPECT_EQ(fixtures::file_mode(registry()), 0600u);

  // Every feature lets go of the token once, in list order.
  EXPECT_EQ(calls_after_setup(), released(kPhone, "unpaired"));
  EXPECT_EQ(t.state.fast_lanes->session_count(), 3u);  // the phone's fast-lane session is gone
  EXPECT_EQ(drain(revoked), std::vector<std::string>{kPhone});

  auto sent = drain(pushes);
  ASSERT_EQ(sent.size(), 1u);
  auto patch = json::parse(sent[0]);
  EXPECT_EQ(patch["type"], "state.patch");
  ASSERT_EQ(patch["state"]["devices"].size(), 4u);
  for (const auto& d : patch["state"]["devices"]) EXPECT_NE(d["id"], "phone-1");
}

TEST_F(DeviceAdmin, ADeviceIsReleasedOnceHoweverOftenItIsUnpaired) {
  ASSERT_TRUE(server::revoke_device(t.state, "phone-1"));
  EXPECT_FALSE(server::revoke_device(t.state, "phone-1"));  // already gone: nothing to release
  EXPECT_EQ(calls_after_setup(), released(kPhone, "unpaired"));
  EXPECT_EQ(drain(revoked), std::vector<std::string>{kPhone});

  // A reset releases each computer once; a second reset finds none left to release.
  ASSERT_TRUE(server::reset_computer_pairings(t.state));
  ASSERT_TRUE(server::reset_computer_pairings(t.state));
  auto expected = released(kPhone, "unpaired");
  for (const auto& token : {kComputerA, kComputerB})
    for (auto& line : released(token, "unpaired")) expected.push_back(line);
  EXPECT_EQ(calls_after_setup(), expected);
  EXPECT_EQ(drain(revoked), (std::vector<std::string>{kComputerA, kComputerB}));
}

TEST_F(DeviceAdmin, NothingRevocableChangesNothing) {
  for (const char* id : {"no-such-device", "desktop-dev", ""}) {
    EXPECT_FALSE(server::revoke_device(t.state, id)) << id;
  }
  EXPECT_EQ(tokens_in_model().size(), 5u);
  EXPECT_TRUE(drain(pushes).empty());
  EXPECT_TRUE(drain(revoked).empty());
  EXPECT_TRUE(calls_after_setup().empty());
  EXPECT_EQ(t.state.fast_lanes->session_count(), 4u);
  EXPECT_FALSE(std::filesystem::exists(registry()));
}

TEST_F(DeviceAdmin, RevocationGoesOnWhenTheRegistryCannotBeWritten) {
  fixtures::LogCapture logs;
  // The configuration "directory" is a file: the registry cannot be written.
  const auto blocker = config.path() / "not-a-directory";
  std::ofstream(blocker) << "x";
  fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", blocker.string());
  EXPECT_TRUE(server::revoke_device(t.state, "tablet-1"));
  EXPECT_TRUE(logs.contains("[brisquell] unable to persist paired devices: ")) << testing::PrintToString(logs.lines());
  EXPECT_EQ(drain(revoked), std::vector<std::string>{kTablet});
  EXPECT_EQ(tokens_in_model().size(), 4u);
  // Revoking without a session that listens is no error either.
  revoked = {};
  EXPECT_TRUE(server::revoke_device(t.state, "phone-1"));
}

TEST_F(DeviceAdmin, ResetWithoutAStoredRegistryWritesANewOne) {
  {
    auto model = t.state.lock_model();
    model->pairing_session = server::PairingSession{"w", "123456", "d", "n", "u", "2999-01-01T00:00:00.000Z"};
  }
  auto result = server::reset_computer_pairings(t.state);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(tokens_in_model(), (std::vector<std::string>{"desktop-dev", "phone-1", "tablet-1"}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"phone-1", "tablet-1"}));
  {
    auto model = t.state.lock_model();
    EXPECT_FALSE(model->pairing_session);
    EXPECT_FALSE(model->completed_pairings.contains("request-computer-001"));
    EXPECT_TRUE(model->completed_pairings.contains("request-phone-000001"));
  }
  // Tokens in collection order (the registry's order), each released, revoked and closed.
  auto expected = released(kComputerA, "unpaired");
  for (auto& line : released(kComputerB, "unpaired")) expected.push_back(line);
  EXPECT_EQ(calls_after_setup(), expected);
  EXPECT_EQ(t.state.fast_lanes->session_count(), 2u);  // the computers' fast-lane sessions are gone
  EXPECT_EQ(drain(revoked), (std::vector<std::string>{kComputerA, kComputerB}));
  auto sent = drain(pushes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["state"]["devices"].size(), 3u);
}

TEST_F(DeviceAdmin, ResetLeavesADamagedRegistryUntouched) {
  const std::string damaged = "[{\"token\":";
  std::ofstream(registry()) << damaged;
  auto result = server::reset_computer_pairings(t.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The paired-device registry cannot be read; restore it before resetting computer pairing");
  EXPECT_EQ(*support::read_file(registry()), damaged);
  // The computers are unpaired in memory all the same, and their sessions closed.
  EXPECT_EQ(tokens_in_model(), (std::vector<std::string>{"desktop-dev", "phone-1", "tablet-1"}));
  EXPECT_EQ(drain(revoked), (std::vector<std::string>{kComputerA, kComputerB}));
  EXPECT_EQ(drain(pushes).size(), 1u);
}

TEST_F(DeviceAdmin, ResetReportsUnreadableRegistriesAndMissingDirectories) {
  std::filesystem::create_directory(registry());  // reading a directory fails
  auto result = server::reset_computer_pairings(t.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(registry()));

  t.pair(kComputerA, "computer-a", "computer");
  fixtures::ScopedEnv no_dir("ORBALUNE_CONFIG_DIR", std::nullopt);
  fixtures::ScopedEnv no_home("HOME", std::nullopt);
  result = server::reset_computer_pairings(t.state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "configuration directory unavailable");
  EXPECT_EQ(tokens_in_model(), (std::vector<std::string>{"desktop-dev", "phone-1", "tablet-1"}));
}

TEST_F(DeviceAdmin, ResetWithNoComputerStillClosesTheWindowAndRewrites) {
  ASSERT_TRUE(server::reset_computer_pairings(t.state));
  drain(pushes);
  drain(revoked);
  std::filesystem::remove(registry());
  {
    auto model = t.state.lock_model();
    model->pairing_session = server::PairingSession{"w", "123456", "d", "n", "u", "2999-01-01T00:00:00.000Z"};
  }
  ASSERT_TRUE(server::reset_computer_pairings(t.state));
  EXPECT_FALSE(t.state.lock_model()->pairing_session);
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"phone-1", "tablet-1"}));
  EXPECT_EQ(drain(pushes).size(), 1u);
  EXPECT_TRUE(drain(revoked).empty());
}

}  // namespace
