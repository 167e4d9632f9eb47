#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/records.h"
#include "support/json.h"

using namespace server;
using support::json;
using support::ordered_json;

namespace {

std::vector<std::string> keys_of(const auto& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

Device full_device() {
  return Device{"id-1", "Pixel", "android", "2026-12-16T12:00:00.000Z", "2026-12-16T12:05:00.000Z", true, "both"};
}

}  // namespace

// ---- Device ------------------------------------------------------------------------------

TEST(DeviceJson, OptionalKeysAreLeftOutWhenUnsetAndWrittenWhenFalse) {
  Device four{"a", "b", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
  EXPECT_EQ(keys_of(ordered_json(four)), (std::vector<std::string>{"id", "name", "platform", "pairedAt"}));

  Device ended = four;
  ended.is_connected = false;
  json j = ended;
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j.at("isConnected"), false);
  EXPECT_FALSE(j.contains("connectionType"));
  EXPECT_FALSE(j.contains("lastSeenAt"));
}

TEST(DeviceJson, DeclaredOrderInFilesSortedOrderInMessages) {
  EXPECT_EQ(keys_of(ordered_json(full_device())),
            (std::vector<std::string>{"id", "name", "platform", "pairedAt", "lastSeenAt", "isConnected", "connectionType"}));
  std::string wire = support::dump_compact(json(full_device()));
  EXPECT_EQ(wire.rfind("{\"connectionType\":\"both\",\"id\":", 0), 0u) << wire;
  EXPECT_EQ(keys_of(json(full_device())),
            (std::vector<std::string>{"connectionType", "id", "isConnected", "lastSeenAt", "name", "pairedAt", "platform"}));
}

TEST(DeviceJson, ReadAcceptsNullOptionalsAndIgnoresExtraKeys) {
  auto parsed = support::parse_json_strict(
      R"({"id":"x","name":"n","platform":"ios","pairedAt":"t","lastSeenAt":null,"isConnected":null,"extra":[1,2]})");
  ASSERT_TRUE(parsed);
  auto d = read_device(*parsed);
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->last_seen_at);
  EXPECT_FALSE(d->is_connected);
  // Written back: the null key and the extra key are gone.
  EXPECT_EQ(json(*d), json::parse(R"({"id":"x","name":"n","platform":"ios","pairedAt":"t"})"));
}

TEST(DeviceJson, ReadRefusesMissingOrMistypedMembers) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {R"({"id":"x","name":"n","platform":"ios"})", "pairedAt missing"},
      {R"({"name":"n","platform":"ios","pairedAt":"t"})", "id missing"},
      {R"({"id":7,"name":"n","platform":"ios","pairedAt":"t"})", "id not a string"},
      {R"({"id":"x","name":"n","platform":"ios","pairedAt":"t","isConnected":"true"})", "isConnected not a boolean"},
      {R"({"id":"x","name":"n","platform":"ios","pairedAt":"t","lastSeenAt":5})", "lastSeenAt not a string"},
      {R"({"id":"x","name":"n","platform":null,"pairedAt":"t"})", "platform null"},
      {R"(["id","x"])", "not an object"},
  };
  for (const auto& c : cases) {
    auto parsed = support::parse_json_strict(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_FALSE(read_device(*parsed)) << c.why;
  }
}

TEST(StoredDevices, RegistryRoundTripsInDeclaredOrderWithTwoSpaceIndent) {
  std::vector<StoredDevice> devices{{std::string(64, 'a'), full_device()}};
  std::string text = write_stored_devices(devices);
  EXPECT_EQ(text.find("[\n  {\n    \"token\": "), 0u) << text;
  EXPECT_LT(text.find("\"token\""), text.find("\"device\""));
  EXPECT_NE(text.back(), '\n');
  auto back = read_stored_devices(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, devices);
  EXPECT_EQ(write_stored_devices({}), "[]");
}

TEST(StoredDevices, RegistryReaderRefusesWholeFileOnAnyBadElement) {
  const std::string good = R"({"token":"t1","device":{"id":"x","name":"n","platform":"ios","pairedAt":"p"}})";
  const char* bad[] = {
      R"({"token":"t2"})",                                                                   // no device
      R"({"device":{"id":"x","name":"n","platform":"ios","pairedAt":"p"}})",                 // no token
      R"({"token":"t2","device":{"id":"x","name":"n","platform":"ios"}})",                   // device incomplete
      R"({"token":"t2","token":"t3","device":{"id":"x","name":"n","platform":"ios","pairedAt":"p"}})",  // key twice
  };
  ASSERT_TRUE(read_stored_devices("[" + good + "]"));
  for (const char* b : bad) EXPECT_FALSE(read_stored_devices("[" + good + "," + b + "]")) << b;
  EXPECT_FALSE(read_stored_devices(good));  // an object, not an array
  EXPECT_FALSE(read_stored_devices("[" + good));
  EXPECT_FALSE(read_stored_devices(""));
}

// ---- Deck records ------------------------------------------------------------------------

TEST(DeckJson, DefaultDeckHasTheBuiltInButtons) {
  auto deck = default_deck();
  EXPECT_EQ(deck.active_profile_id, "default");
  ASSERT_EQ(deck.profiles.size(), 1u);
  const auto& p = deck.profiles[0];
  EXPECT_EQ(p.name, "Daily Controls");
  EXPECT_EQ(p.active_page_id, "main");
  ASSERT_EQ(p.pages.size(), 1u);
  EXPECT_EQ(p.pages[0].name, "Main");
  EXPECT_EQ(p.pages[0].columns, 4);
  std::vector<std::string> ids, icons, colors, types;
  for (const auto& b : p.pages[0].buttons) {
    ids.push_back(b.id);
    icons.push_back(b.icon_asset_id.value_or("?"));
    colors.push_back(b.color);
    ASSERT_EQ(b.actions.size(), 1u);
    types.push_back(b.actions[0].at("type"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"mute", "play", "browser", "copy"}));
  EXPECT_EQ(icons, (std::vector<std::string>{"builtin:volume-mute", "builtin:play", "builtin:web", "builtin:copy"}));
  EXPECT_EQ(colors, (std::vector<std::string>{"#334155", "#0f766e", "#2563eb", "#4b3b69"}));
  EXPECT_EQ(types, (std::vector<std::string>{"volume_mute", "media_play_pause", "open_url", "hotkey"}));
  EXPECT_TRUE(p.pages[0].buttons[2].actions[0].at("url").is_string());
  EXPECT_EQ(p.pages[0].buttons[3].actions[0].at("keys"), json::array({"primary", "c"}));
}

TEST(DeckJson, StoredConfigWritesDeclaredOrderAndActionsSorted) {
  ordered_json j = default_deck();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"activeProfileId", "profiles"}));
  const auto& profile = j["profiles"][0];
  EXPECT_EQ(keys_of(profile), (std::vector<std::string>{"id", "name", "activePageId", "pages"}));
  const auto& page = profile["pages"][0];
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"id", "name", "columns", "buttons"}));
  const auto& copy = page["buttons"][3];
  EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"id", "label", "iconAssetId", "color", "actions"}));
  EXPECT_EQ(support::dump_compact(copy["actions"][0]), R"({"keys":["primary","c"],"type":"hotkey"})");
}

TEST(DeckJson, ButtonWithoutPictureHasNoIconKeyAndNullReadsAsNone) {
  DeckButton b{"b", "B", std::nullopt, "#000000", {}};
  EXPECT_FALSE(json(b).contains("iconAssetId"));
  auto read = read_deck_button(json::parse(R"({"id":"b","label":"B","iconAssetId":null,"color":"#000000","actions":[]})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, b);
}

TEST(DeckJson, ExtraRecordKeysAreDroppedButActionKeysSurvive) {
  auto cfg = read_stored_deck_config(json::parse(R"({
    "activeProfileId":"p","profiles":[{"id":"p","name":"P","activePageId":"g","extra":1,
      "pages":[{"id":"g","name":"G","columns":3,"pageExtra":true,
        "buttons":[{"id":"b","label":"B","color":"#123456","x":0,
          "actions":[{"type":"open_url","url":"https://example.org","note":"kept"}]}]}]}]})"));
  ASSERT_TRUE(cfg) << cfg.error();
  std::string written = support::dump_compact(ordered_json(*cfg));
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("pageExtra"), std::string::npos);
  EXPECT_NE(written.find(R"("note":"kept")"), std::string::npos);
}

TEST(DeckJson, ReaderRefusesBrokenRecords) {
  const char* page_ok = R"({"id":"g","name":"G","columns":4,"buttons":[]})";
  struct Case {
    std::string profile;
    const char* why;
  };
  const Case cases[] = {
      {std::string(R"({"id":"p","name":"P","pages":[)") + page_ok + "]}", "profile without activePageId"},
      {R"({"id":"p","name":"P","activePageId":"g","pages":[{"id":"g","name":"G","columns":256,"buttons":[]}]})", "columns 256"},
      {R"({"id":"p","name":"P","activePageId":"g","pages":[{"id":"g","name":"G","columns":-1,"buttons":[]}]})", "columns -1"},
      {R"({"id":"p","name":"P","activePageId":"g","pages":[{"id":"g","name":"G","columns":4.5,"buttons":[]}]})", "columns 4.5"},
      {R"({"id":"p","name":"P","activePageId":"g","pages":[{"id":"g","name":"G","columns":4,"buttons":[{"id":"b","label":"B","color":"#000000"}]}]})", "button without actions"},
      {R"({"id":"p","name":"P","activePageId":"g","pages":{}})", "pages not an array"},
  };
  for (const auto& c : cases) {
    auto cfg = json::object({{"activeProfileId", "p"}, {"profiles", json::array({json::parse(c.profile)})}});
    EXPECT_FALSE(read_stored_deck_config(cfg)) << c.why;
  }
  auto edge = json::parse(R"({"id":"g","name":"G","columns":255,"buttons":[]})");
  EXPECT_TRUE(read_deck_page(edge));
}

// ---- Music, lyrics, system, OBS --------------------------------------------------------------

TEST(StatePartsJson, DeclaredKeyOrderAndOmittedAbsentValues) {
  MusicState m;
  m.is_available = true;
  m.is_playing = true;
  m.title = "Song";
  m.duration_ms = 215999;
  m.volume_percent = 40;
  m.source = "Music";
  EXPECT_EQ(keys_of(ordered_json(m)),
            (std::vector<std::string>{"isAvailable", "isPlaying", "title", "durationMs", "volumePercent", "source"}));
  EXPECT_EQ(json(m).at("volumePercent"), 40);

  LyricsState l{true, "available", std::nullopt, {{10000, 12499, "World"}, {12500, std::nullopt, "Hello"}}};
  ordered_json lj = l;
  EXPECT_EQ(keys_of(lj), (std::vector<std::string>{"isAvailable", "status", "lines"}));
  EXPECT_EQ(keys_of(lj["lines"][0]), (std::vector<std::string>{"startMs", "endMs", "text"}));
  EXPECT_EQ(keys_of(lj["lines"][1]), (std::vector<std::string>{"startMs", "text"}));
  EXPECT_EQ(json(LyricsState::unavailable()), json::parse(R"({"isAvailable":false,"status":"not_found","lines":[]})"));

  ObsState o;
  EXPECT_EQ(keys_of(ordered_json(o)), (std::vector<std::string>{"isConfigured", "isConnected", "isRecording", "isStreaming"}));
  o.current_scene = "Live";
  EXPECT_EQ(keys_of(ordered_json(o)),
            (std::vector<std::string>{"isConfigured", "isConnected", "currentScene", "isRecording", "isStreaming"}));
}

TEST(StatePartsJson, SystemFiguresAreShortestDecimalsAndOptionalsLeftOut) {
  SystemState s;
  s.cpu_percent = 12.3f;
  s.memory_percent = 47.0f;
  s.updated_at = "2026-12-16T12:00:00.000Z";
  ordered_json j = s;
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"cpuPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryPercent",
                                                 "networkRxBytesPerSec", "networkTxBytesPerSec", "updatedAt"}));
  // The shortest decimal that reads back as the same float, not the float widened.
  EXPECT_EQ(j["cpuPercent"].get<double>(), 12.3);
  EXPECT_NE(j.dump().find("\"cpuPercent\":12.3,"), std::string::npos) << j.dump();
  s.battery_percent = 80.5f;
  s.battery_is_charging = false;
  s.power_source = "AC Power";
  s.gpu_temperature_celsius = 48.25f;
  j = s;
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"cpuPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryPercent",
                                                 "networkRxBytesPerSec", "networkTxBytesPerSec", "gpuTemperatureCelsius",
                                                 "batteryPercent", "batteryIsCharging", "powerSource", "updatedAt"}));
  EXPECT_EQ(j["batteryIsCharging"], false);
  EXPECT_EQ(j["gpuTemperatureCelsius"].get<double>(), 48.25);
  EXPECT_EQ(j["batteryPercent"].get<double>(), 80.5);
}

// ---- AppState and its pushes -------------------------------------------------------------

TEST(AppStateJson, EmptyStateCarriesAllEightKeysSorted) {
  AppState s;
  json j = s;
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"activeProfileId", "desktopPlatform", "devices", "lyrics", "music",
                                                 "obs", "profiles", "system"}));
  EXPECT_EQ(j["desktopPlatform"], "macos");
  EXPECT_EQ(j["profiles"], json::array());
  EXPECT_EQ(j["devices"], json::array());
}

TEST(AppStateJson, SnapshotAndPatchEnvelopes) {
  AppState s;
  s.devices.push_back(full_device());
  Device plain{"desktop-dev", "Desktop UI", "desktop", "t", {}, {}, {}};
  s.devices.push_back(plain);
  std::string text = support::dump_compact(state_snapshot_message(s));
  EXPECT_EQ(text.rfind(R"({"state":{"activeProfileId":)", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(R"(,"type":"state.snapshot"})")) << text;
  EXPECT_NE(text.find(R"([{"connectionType":"both","id":"id-1")"), std::string::npos);
  EXPECT_NE(text.find(R"({"id":"desktop-dev","name":"Desktop UI")"), std::string::npos);

  std::string targeted = support::dump_compact(state_snapshot_message(s, std::string("tok")));
  EXPECT_TRUE(targeted.ends_with(R"(,"targetToken":"tok","type":"state.snapshot"})")) << targeted;

  std::string patch = support::dump_compact(state_patch_message(json{{"devices", s.devices}}));
  EXPECT_EQ(patch.rfind(R"({"state":{"devices":[{"connectionType":"both")", 0), 0u) << patch;
  EXPECT_TRUE(patch.ends_with(R"(]},"type":"state.patch"})")) << patch;
}

TEST(PairingSessionJson, DeclaredOrder) {
  PairingSession p{"id", "123456", "desk", "Studio", "http://10.0.0.2:4177/pair", "2026-12-16T12:05:00.000Z"};
  EXPECT_EQ(keys_of(ordered_json(p)),
            (std::vector<std::string>{"id", "pin", "desktopId", "desktopName", "pairUrl", "expiresAt"}));
}
