#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/common.h"
#include "platform/sim.h"
#include "server/config.h"
#include "support/private_file.h"

namespace fs = std::filesystem;
using fixtures::ScopedEnv;

namespace {

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void write_config_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

TEST(ConfigDir, EnvironmentThenHomeThenNone) {
  {
    ScopedEnv dir("ORBALUNE_CONFIG_DIR", "");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(server::config_dir(), fs::path(""));  // set but empty still wins
  }
  {
    ScopedEnv dir("ORBALUNE_CONFIG_DIR", "relative/dir");
    EXPECT_EQ(server::config_dir(), fs::path("relative/dir"));
  }
  {
    ScopedEnv dir("ORBALUNE_CONFIG_DIR", std::nullopt);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(server::config_dir(), fs::path("/home/someone/Library/Application Support/Brisquell"));
  }
  {
    ScopedEnv dir("ORBALUNE_CONFIG_DIR", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(server::config_dir(), std::nullopt);
  }
}

TEST(Hostname, SystemNameFirstThenEnvironmentThenFallback) {
  struct Case {
    std::optional<std::string> system;  // nullopt: the system query fails
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string expected;
  };
  const Case cases[] = {
      {"Studio.local", "Other", std::nullopt, "Studio.local"},  // the system's name is kept as it is
      {"  Studio \n", std::nullopt, std::nullopt, "Studio"},
      {" \t\n", "Desk.local", std::nullopt, "Desk"},  // blank system name falls through
      {std::nullopt, "Studio.local", "Ignored", "Studio"},
      {std::nullopt, "Studio.local.local", std::nullopt, "Studio"},
      {std::nullopt, "", "Ignored", ""},
      {std::nullopt, std::nullopt, "box.local", "box"},
      {std::nullopt, std::nullopt, std::nullopt, "Orbalune Desktop"},
      {"Caf\xC3\xA9 \xFF", std::nullopt, std::nullopt, "Caf\xC3\xA9 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    platform::sim_reset(c.system ? nlohmann::json{{"computerName", *c.system}} : nlohmann::json::object());
    if (!c.system) platform::sim_fail("scutil.computer_name", "scutil unavailable");
    ScopedEnv cn("COMPUTERNAME", c.computername);
    ScopedEnv hn("HOSTNAME", c.hostname);
    EXPECT_EQ(server::hostname(), c.expected) << c.system.value_or("<failed>");
    EXPECT_EQ(server::desktop_name(), c.expected);
  }
  platform::sim_reset();
}

TEST(IsoFromNow, AddsSecondsAndCrossesMidnight) {
  using namespace std::chrono;
  fixtures::ScopedManualClock clock;
  clock->set_system(sys_days{year{2026} / 3 / 1} + 23h + 59min + 500ms);
  EXPECT_EQ(server::iso_from_now(0), "2026-03-01T23:59:00.500Z");
  EXPECT_EQ(server::iso_from_now(300), "2026-03-02T00:04:00.500Z");
  clock->set_system(sys_days{year{2026} / 3 / 1} + 9h + 5min + 7s + 42ms);
  EXPECT_EQ(server::iso_from_now(0), "2026-03-01T09:05:07.042Z");
  clock->set_system(sys_days{year{1969} / 12 / 31} + 23h);
  EXPECT_EQ(server::iso_from_now(0), "1970-01-01T00:00:00.000Z");
}

TEST(DesktopId, CreatedOnceOwnerOnlyAndStable) {
  fixtures::TempConfigDir dir;
  std::string id = server::desktop_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(id)) << id;
  auto path = dir.path() / "desktop-id";
  EXPECT_EQ(*support::read_file(path), id);  // no line end
  EXPECT_EQ(fixtures::file_mode(path), 0600u);
  EXPECT_EQ(server::desktop_id(), id);
}

TEST(DesktopId, UnacceptableStoredTextIsReplaced) {
  const char* bad[] = {"abc", "abcdefghijklmno" /* 15 characters */, "abcdefgh_ijklmnopqrs", "", "   \n",
                       "abcdefghijklmnop\xC3\xA9"};
  for (const char* stored : bad) {
    fixtures::TempConfigDir dir;
    write_config_file(dir.path() / "desktop-id", stored);
    std::string id = server::desktop_id();
    EXPECT_EQ(id.size(), 32u) << stored;
    EXPECT_TRUE(is_lower_hex(id));
    EXPECT_EQ(*support::read_file(dir.path() / "desktop-id"), id);
  }
}

TEST(DesktopId, AcceptableStoredTextIsUsedTrimmed) {
  fixtures::TempConfigDir dir;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  write_config_file(dir.path() / "desktop-id", uuid + "\n");
  EXPECT_EQ(server::desktop_id(), uuid);
  EXPECT_EQ(*support::read_file(dir.path() / "desktop-id"), uuid + "\n");  // left as it was
  write_config_file(dir.path() / "desktop-id", "  Desktop-ID-0000001  ");
  EXPECT_EQ(server::desktop_id(), "Desktop-ID-0000001");
}

TEST(DesktopId, MissingDirectoryIsCreated) {
  fixtures::TempDir base;
  ScopedEnv env("ORBALUNE_CONFIG_DIR", (base.path() / "a" / "b").string());
  std::string id = server::desktop_id();
  EXPECT_EQ(*support::read_file(base.path() / "a" / "b" / "desktop-id"), id);
}

TEST(DesktopId, WithoutConfigurationDirectoryEachCallIsFreshAndNothingStored) {
  ScopedEnv dir("ORBALUNE_CONFIG_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  std::string a = server::desktop_id(), b = server::desktop_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(DesktopId, FailedWriteIsLoggedAndTheIdStillReturned) {
  fixtures::TempDir base;
  write_config_file(base.path() / "blocker", "a file where a directory should be");
  ScopedEnv env("ORBALUNE_CONFIG_DIR", (base.path() / "blocker" / "config").string());
  fixtures::LogCapture log;
  std::string id = server::desktop_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(log.contains("[brisquell] failed to persist desktop identity at ")) << (log.lines().empty() ? "" : log.lines()[0]);
}

// The check without a copy agrees with the replacing form on every kind of sequence.
TEST(Utf8, CheckAgreesWithReplacement) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "caf\xC3\xA9",
      "\xE2\x82\xAC and \xF0\x9F\x98\x80",
      "\xC3",              // cut short at the end
      "\xE2\x82",          // cut short at the end
      "\xC0\xAF",          // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\x80 lone continuation",
      "\xF8\x88\x80\x80\x80",
      std::string("nul \0 inside", 12),
  };
  for (const auto& text : cases) {
    EXPECT_EQ(server::is_valid_utf8(text), server::valid_utf8(text) == text) << testing::PrintToString(text);
  }
  EXPECT_TRUE(server::is_valid_utf8(std::string(1 << 20, 'x') + "\xC3\xA9"));
  EXPECT_FALSE(server::is_valid_utf8(std::string(1 << 20, 'x') + "\xC3"));
}
