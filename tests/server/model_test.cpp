#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/common.h"
#include "server/config.h"
#include "server/model.h"
#include "support/private_file.h"
#include "support/random.h"

namespace fs = std::filesystem;
using namespace server;
using fixtures::ScopedEnv;

namespace {

const std::string kDesktopToken = std::string(64, 'd');

void write_model_file(const fs::path& p, const std::string& text, unsigned mode = 0600) {
  {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

Device phone(const std::string& id, const std::string& platform = "ios") {
  return Device{id, "Phone " + id, platform, "2026-12-16T11:00:00.000Z", std::nullopt, std::nullopt, std::nullopt};
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ModelTest : public ::testing::Test {
 protected:
  fixtures::ScopedManualClock clock;  // 2026-12-16T12:00:00.000Z
  fixtures::TempConfigDir dir;
  fs::path registry() const { return dir.path() / "paired-devices.json"; }
};

}  // namespace

TEST_F(ModelTest, FreshModelHoldsOnlyTheDesktopAndTheDefaults) {
  Model m(kDesktopToken);
  ASSERT_EQ(m.devices_by_token.size(), 1u);
  const Device& desktop = m.devices_by_token.at(kDesktopToken);
  EXPECT_EQ(desktop, (Device{"desktop-dev", "Desktop UI", "desktop", "2026-12-16T12:00:00.000Z",
                             "2026-12-16T12:00:00.000Z", true, std::nullopt}));
  ASSERT_EQ(m.app_state.devices.size(), 1u);
  EXPECT_EQ(m.app_state.devices[0], desktop);
  EXPECT_EQ(m.app_state.desktop_platform, "macos");
  EXPECT_EQ(m.app_state.active_profile_id, "default");
  EXPECT_EQ(m.app_state.profiles, default_deck().profiles);
  EXPECT_EQ(m.app_state.music.source, "os media");
  EXPECT_FALSE(m.app_state.music.is_available);
  EXPECT_EQ(m.app_state.lyrics, LyricsState::unavailable());
  EXPECT_EQ(m.app_state.system.updated_at, "2026-12-16T12:00:00.000Z");
  EXPECT_EQ(m.app_state.system.cpu_percent, 0.0f);
  EXPECT_EQ(m.app_state.obs, ObsState{});
  EXPECT_FALSE(m.pairing_session);
  EXPECT_TRUE(m.connection_counts.empty());
  EXPECT_TRUE(m.assets.empty());
  EXPECT_FALSE(fs::exists(registry()));  // nothing written at start
}

TEST_F(ModelTest, FirstSaveCreatesTheDirectoryAndWritesAnEmptyListOwnerOnly) {
  ScopedEnv nested("ORBALUNE_CONFIG_DIR", (dir.path() / "x" / "y").string());
  Model m(kDesktopToken);
  ASSERT_TRUE(m.try_save_devices());
  auto path = dir.path() / "x" / "y" / "paired-devices.json";
  EXPECT_EQ(*support::read_file(path), "[]");
  EXPECT_EQ(fixtures::file_mode(path), 0600u);
}

TEST_F(ModelTest, PairedDevicesSurviveARestartWithoutTheDesktopEntry) {
  const std::string t1 = support::new_token(), t2 = support::new_token();
  {
    Model m(kDesktopToken);
    m.devices_by_token.emplace(t1, phone("one"));
    m.devices_by_token.emplace(t2, phone("mac", "computer"));
    ASSERT_TRUE(m.try_save_devices());
  }
  std::string text = *support::read_file(registry());
  EXPECT_EQ(text.find("desktop-dev"), std::string::npos);
  EXPECT_EQ(text.find(kDesktopToken), std::string::npos);

  Model restarted(support::new_token());
  EXPECT_EQ(restarted.devices_by_token.size(), 3u);
  EXPECT_EQ(restarted.devices_by_token.at(t1), phone("one"));
  EXPECT_EQ(restarted.devices_by_token.at(t2), phone("mac", "computer"));
  EXPECT_EQ(restarted.app_state.devices.size(), 3u);
  EXPECT_EQ(fixtures::file_mode(registry()), 0600u);
}

TEST_F(ModelTest, SaveReplacesTheFileByRenameAndLeavesNoTemporaryFile) {
  Model m(kDesktopToken);
  ASSERT_TRUE(m.try_save_devices());
  // A second name for the old file keeps the old content when the new file is renamed over it;
  // an in-place rewrite would change both.
  fs::create_hard_link(registry(), dir.path() / "old-link");
  m.devices_by_token.emplace(support::new_token(), phone("one"));
  ASSERT_TRUE(m.try_save_devices());
  EXPECT_EQ(*support::read_file(dir.path() / "old-link"), "[]");
  EXPECT_NE(support::read_file(registry())->find("Phone one"), std::string::npos);
  EXPECT_EQ(entries(dir.path()), (std::vector<fs::path>{"old-link", "paired-devices.json"}));
}

TEST_F(ModelTest, LaterEntryWithTheSameTokenWinsAndConnectionFieldsStartCleared) {
  write_model_file(registry(), R"([
    {"token":"t","device":{"id":"first","name":"A","platform":"ios","pairedAt":"p"}},
    {"token":"t","device":{"id":"second","name":"B","platform":"android","pairedAt":"p",
      "lastSeenAt":"2026-12-01T00:00:00.000Z","isConnected":true,"connectionType":"cable"}},
    {"token":"u","device":{"id":"never","name":"C","platform":"ios","pairedAt":"p"}}
  ])");
  Model m(kDesktopToken);
  const Device& t = m.devices_by_token.at("t");
  EXPECT_EQ(t.id, "second");
  EXPECT_EQ(t.is_connected, false);  // no connection is counted after a restart
  EXPECT_FALSE(t.connection_type);
  EXPECT_EQ(t.last_seen_at, "2026-12-01T00:00:00.000Z");
  EXPECT_EQ(m.devices_by_token.at("u"), (Device{"never", "C", "ios", "p", {}, {}, {}}));
}

TEST_F(ModelTest, UnreadableRegistryIsSetAsideNotOverwritten) {
  struct Case {
    const char* content;
    const char* why;
  };
  const Case cases[] = {
      {"{not json", "not JSON"},
      {R"({"token":"t"})", "not an array"},
      {R"([{"token":"t","device":{"id":"x","name":"n","platform":"ios"}}])", "device without pairedAt"},
      {R"([{"token":"t","token":"u","device":{"id":"x","name":"n","platform":"ios","pairedAt":"p"}}])", "key twice"},
      {"", "empty file"},
  };
  for (const auto& c : cases) {
    fixtures::TempConfigDir fresh;
    auto path = fresh.path() / "paired-devices.json";
    write_model_file(path, c.content, 0644);
    fixtures::LogCapture log;
    Model m(kDesktopToken);
    EXPECT_EQ(m.devices_by_token.size(), 1u) << c.why;
    auto aside = fresh.path() / "paired-devices.json.unreadable-20261216T120000.000Z";
    ASSERT_TRUE(fs::exists(aside)) << c.why;
    EXPECT_EQ(*support::read_file(aside), c.content);
    EXPECT_EQ(fixtures::file_mode(aside), 0600u);
    ASSERT_EQ(log.lines().size(), 1u) << c.why;
    EXPECT_EQ(log.lines()[0].rfind("[brisquell] paired-devices.json cannot be read (", 0), 0u) << log.lines()[0];
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(m.try_save_devices());
    EXPECT_EQ(*support::read_file(path), "[]");
    EXPECT_EQ(*support::read_file(aside), c.content);
  }
}

TEST_F(ModelTest, RegistryThatIsADirectoryIsSetAsideToo) {
  fs::create_directory(registry());
  Model m(kDesktopToken);
  EXPECT_TRUE(fs::is_directory(dir.path() / "paired-devices.json.unreadable-20261216T120000.000Z"));
  EXPECT_TRUE(m.try_save_devices());
  EXPECT_EQ(*support::read_file(registry()), "[]");
}

TEST_F(ModelTest, RegistryThatCannotBeSetAsideIsNeverWrittenOver) {
  auto body = [this] {
    write_model_file(registry(), "{broken");
    ::chmod(dir.path().c_str(), 0500);  // no renames in the directory
    std::optional<Model> m;
    {
      fixtures::LogCapture log;
      m.emplace(kDesktopToken);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_NE(log.lines()[0].find("could not be set aside"), std::string::npos);
    }
    auto refused = m->try_save_devices();
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("could not be set aside"), std::string::npos);
    EXPECT_EQ(*support::read_file(registry()), "{broken");
    // Once the directory allows it, the next save sets the file aside and writes the registry.
    ASSERT_TRUE(m->try_save_devices());
    EXPECT_EQ(*support::read_file(registry()), "[]");
    EXPECT_TRUE(fs::exists(dir.path() / "paired-devices.json.unreadable-20261216T120000.000Z"));
  };
  if (::geteuid() != 0) return body();
  // Directory permissions do not bind root: run the body in a child that drops to "nobody".
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelTest, SaveWithoutConfigurationDirectoryFailsAndIsLogged) {
  Model m(kDesktopToken);
  ScopedEnv d("ORBALUNE_CONFIG_DIR", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  auto r = m.try_save_devices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "configuration directory unavailable");
  fixtures::LogCapture log;
  m.save_devices();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[brisquell] unable to persist paired devices: configuration directory unavailable"}));
}

TEST_F(ModelTest, FailedSaveKeepsTheOldFileAndTheDevicesInMemory) {
  Model m(kDesktopToken);
  ASSERT_TRUE(m.try_save_devices());
  write_model_file(dir.path() / "blocker", "");
  ScopedEnv d("ORBALUNE_CONFIG_DIR", (dir.path() / "blocker" / "sub").string());
  m.devices_by_token.emplace("t", phone("one"));
  EXPECT_FALSE(m.try_save_devices());
  EXPECT_EQ(m.devices_by_token.size(), 2u);
  EXPECT_EQ(*support::read_file(registry()), "[]");
}

TEST_F(ModelTest, ConnectionStatusFollowsTheCounters) {
  Model m(kDesktopToken);
  m.devices_by_token.emplace("t", phone("one"));
  m.sync_devices();
  struct Step {
    std::uint64_t network, cable;
    bool changed;
    std::optional<bool> connected;
    std::optional<std::string> type;
  };
  const Step steps[] = {
      {1, 0, true, true, "network"},
      {1, 1, true, true, "both"},
      {2, 1, false, true, "both"},
      {0, 1, true, true, "cable"},
      {0, 0, true, false, std::nullopt},
      {0, 0, false, false, std::nullopt},
  };
  for (const auto& s : steps) {
    clock->advance(std::chrono::seconds(1));
    std::string seen_before = m.devices_by_token.at("t").last_seen_at.value_or("");
    if (s.network || s.cable)
      m.connection_counts["t"] = {s.network, s.cable};
    else
      m.connection_counts.erase("t");
    EXPECT_EQ(m.update_device_connection_status("t"), s.changed) << s.network << "/" << s.cable;
    const Device& d = m.devices_by_token.at("t");
    EXPECT_EQ(d.is_connected, s.connected);
    EXPECT_EQ(d.connection_type, s.type);
    if (s.network || s.cable) {
      EXPECT_EQ(d.last_seen_at, iso_from_now(0));  // refreshed while connected
    } else {
      EXPECT_EQ(d.last_seen_at.value_or(""), seen_before);
    }
    // The devices list is rebuilt exactly when something changed.
    auto listed = std::find_if(m.app_state.devices.begin(), m.app_state.devices.end(),
                               [](const Device& x) { return x.id == "one"; });
    ASSERT_NE(listed, m.app_state.devices.end());
    if (s.changed) {
      EXPECT_EQ(*listed, d);
    }
  }
  EXPECT_FALSE(m.update_device_connection_status("unknown"));
}

TEST_F(ModelTest, PairingWindowClosesAtItsExpiryMillisecond) {
  Model m(kDesktopToken);
  EXPECT_FALSE(m.active_session());
  m.pairing_session = PairingSession{"id", "123456", "desk", "Studio", "http://x:4177/pair", iso_from_now(300)};
  clock->advance(std::chrono::milliseconds(299999));
  EXPECT_TRUE(m.active_session());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(m.active_session());
  EXPECT_FALSE(m.pairing_session);

  m.pairing_session = PairingSession{"id", "123456", "desk", "Studio", "u", "not a time"};
  EXPECT_FALSE(m.active_session());
  EXPECT_FALSE(m.pairing_session);
}
