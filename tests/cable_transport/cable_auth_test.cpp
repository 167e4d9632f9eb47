// Who a cable hello admits: paired tokens at once, new devices while a pairing window is open
// (with their pushes and the stored registry), nobody otherwise.
#include "cable_transport/cable_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixtures/common.h"
#include "pairing/pairing.h"
#include "server/config.h"
#include "server/records.h"
#include "support/json.h"
#include "support/random.h"

namespace {

using cable_transport::authenticate_cable;
using cable_transport::usb_device_name;

TEST(UsbDeviceName, TrimsCutsAndFallsBack) {
  const std::string hundred(100, 'a');
  const std::string eighty_wide = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes each
    return s;
  }();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Pixel 8\t", "Pixel 8"},
      {"\xE2\x80\x83Pixel\xE3\x80\x80", "Pixel"},  // em space and ideographic space
      {"Pixel  8", "Pixel  8"},                     // inner white space stays
      {"   ", "USB Device"},
      {"", "USB Device"},
      {hundred, std::string(80, 'a')},
      {eighty_wide, eighty_wide},                      // 80 characters of 320 bytes stay whole
      {eighty_wide + "\xC3\xA9", eighty_wide},         // the 81st character goes, not a byte of it
      {" " + std::string(79, 'b') + "\xC3\xA9x", std::string(79, 'b') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_device_name(c.in), c.out) << c.in;
}

class CableAuthTest : public ::testing::Test {
 protected:
  CableAuthTest() : state(server::make_bare_state(support::new_token())), pushes(state.broadcast_tx.subscribe()) {}

  std::string pair_existing() {
    std::string token = support::new_token();
    server::Device d;
    d.id = support::uuid_v4();
    d.name = "Old";
    d.platform = "android";
    d.paired_at = "2026-01-01T00:00:00.000Z";
    d.last_seen_at = "2026-01-01T00:00:00.000Z";
    auto model = state.lock_model();
    model->devices_by_token[token] = d;
    model->sync_devices();
    return token;
  }
  void open_window() { server::start_pairing(state, server::PairingNetwork{}); }
  std::vector<support::json> drain_pushes() {
    std::vector<support::json> out;
    for (auto r = pushes.try_recv(); r.status == server::TextChannel::Status::Value; r = pushes.try_recv())
      out.push_back(*support::parse_json(*r.item));
    return out;
  }
  std::size_t device_count() { return state.lock_model()->devices_by_token.size(); }

  fixtures::TempConfigDir config;
  server::CompanionState state;
  server::TextChannel::Receiver pushes;
  fixtures::LogCapture logs;
};

TEST_F(CableAuthTest, PairedTokenIsAdmittedEvenWithAWindowOpen) {
  const std::string token = pair_existing();
  open_window();
  const auto before = device_count();
  auto access = authenticate_cable(state, token, "Pixel", "android");
  ASSERT_TRUE(access);
  EXPECT_EQ(access->token, token);
  EXPECT_EQ(access->paired_message, std::nullopt);
  EXPECT_EQ(device_count(), before) << "no second pairing";
  EXPECT_TRUE(drain_pushes().empty()) << "nothing is broadcast";
  EXPECT_FALSE(std::filesystem::exists(config.path() / "paired-devices.json")) << "nothing is saved";
  auto model = state.lock_model();
  EXPECT_NE(model->devices_by_token[token].last_seen_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(model->devices_by_token[token].name, "Old");
}

TEST_F(CableAuthTest, WithoutWindowNothingIsAdmittedOrChanged) {
  const std::string token = pair_existing();
  state.lock_model()->pairing_session.reset();
  const auto before = device_count();
  const std::string unknown = support::new_token();
  for (std::optional<std::string_view> t :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>(unknown)})
    EXPECT_FALSE(authenticate_cable(state, t, "Pixel", "android"));
  EXPECT_EQ(device_count(), before);
  EXPECT_TRUE(drain_pushes().empty());
  // An expired window admits nobody either.
  open_window();
  state.lock_model()->pairing_session->expires_at = "2000-01-01T00:00:00.000Z";
  EXPECT_FALSE(authenticate_cable(state, std::nullopt, "Pixel", "android"));
  EXPECT_EQ(device_count(), before);
  (void)token;
}

TEST_F(CableAuthTest, OpenWindowPairsTheDeviceAndAnnouncesIt) {
  open_window();
  const std::string stale = support::new_token();
  auto access = authenticate_cable(state, stale, "  Pixel 8  ", "android");
  ASSERT_TRUE(access);
  EXPECT_NE(access->token, stale) << "a token that is not paired is never revived";
  EXPECT_TRUE(support::is_token_shaped(access->token));
  ASSERT_TRUE(access->paired_message);

  // The "usb.paired" message: keys in ascending order, the new device without connectionType.
  auto paired = support::parse_json(*access->paired_message);
  ASSERT_TRUE(paired);
  EXPECT_EQ(*access->paired_message, support::dump_compact(*paired)) << "compact, keys ascending";
  EXPECT_EQ((*paired)["type"], "usb.paired");
  EXPECT_EQ((*paired)["token"], access->token);
  EXPECT_EQ((*paired)["desktopId"], server::desktop_id());
  EXPECT_EQ((*paired)["desktopName"], server::hostname());
  const auto& device = (*paired)["device"];
  EXPECT_EQ(device["name"], "Pixel 8");
  EXPECT_EQ(device["platform"], "android");
  EXPECT_EQ(device["isConnected"], false);
  EXPECT_FALSE(device.contains("connectionType"));
  EXPECT_EQ(device["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(device.contains("pairedAt") && device.contains("lastSeenAt"));

  {
    auto model = state.lock_model();
    EXPECT_FALSE(model->devices_by_token.contains(stale));
    ASSERT_TRUE(model->devices_by_token.contains(access->token));
    EXPECT_TRUE(model->active_session()) << "the window stays open";
  }

  // The devices patch, then the desktop-only announcement.
  auto pushed = drain_pushes();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0]["type"], "state.patch");
  bool listed = false;
  for (auto& d : pushed[0]["state"]["devices"]) listed |= d["id"] == device["id"];
  EXPECT_TRUE(listed);
  EXPECT_EQ(pushed[1]["type"], "pairing.success");
  EXPECT_EQ(pushed[1]["desktopOnly"], true);
  EXPECT_EQ(pushed[1]["device"], device);

  // Stored, owner-only.
  auto file = config.path() / "paired-devices.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(fixtures::file_mode(file) & 0777, 0600u);
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(stored.find(access->token), std::string::npos);
}

TEST_F(CableAuthTest, PlatformOfTheLinkDecidesTheDevicesPlatform) {
  open_window();
  struct Case {
    std::string label, platform;
  } cases[] = {{"ios", "ios"}, {"android", "android"}, {"usb", "android"}, {"IOS", "android"}};
  for (const auto& c : cases) {
    auto access = authenticate_cable(state, std::nullopt, "x", c.label);
    ASSERT_TRUE(access);
    EXPECT_EQ(state.lock_model()->devices_by_token[access->token].platform, c.platform) << c.label;
  }
}

TEST_F(CableAuthTest, EveryHelloWhileTheWindowIsOpenPairsAnotherDevice) {
  open_window();
  auto a = authenticate_cable(state, "", "", "android");
  auto b = authenticate_cable(state, std::nullopt, "", "android");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);
  auto model = state.lock_model();
  EXPECT_NE(model->devices_by_token[a->token].id, model->devices_by_token[b->token].id);
  EXPECT_EQ(model->devices_by_token[a->token].name, "USB Device");
}

TEST_F(CableAuthTest, UnwritableConfigurationStillPairs) {
  open_window();
  // The registry path is a directory, so the save fails.
  std::filesystem::create_directories(config.path() / "paired-devices.json");
  auto access = authenticate_cable(state, std::nullopt, "Pixel", "android");
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->paired_message);
  EXPECT_TRUE(state.lock_model()->devices_by_token.contains(access->token));
  EXPECT_TRUE(logs.contains("[brisquell] unable to persist paired devices: "));
}

TEST_F(CableAuthTest, SnapshotAndAssets) {
  auto snapshot = support::parse_json(cable_transport::cable_snapshot(state));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["type"], "state.snapshot");
  EXPECT_EQ((*snapshot)["state"]["desktopPlatform"], "macos");

  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  state.lock_model()->assets["art-1"] = server::Asset{bytes, "image/png"};
  auto found = cable_transport::cable_asset(state, "art-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content_type, "image/png");
  EXPECT_EQ(*found->data, *bytes);
  EXPECT_FALSE(cable_transport::cable_asset(state, "ART-1"));
  EXPECT_FALSE(cable_transport::cable_asset(state, ""));
}

}  // namespace
