// The desktop shell's parts that need no running program: argument decoding, base64, versions
// and the release manifest, the set-up report, the permission tools on the simulated Mac,
// launch at login in a temporary XDG folder, the wait of start_companion_services and the
// Screen Recording request over a window framework that answers, refuses, drops or stalls.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop/args.h"
#include "desktop/base64.h"
#include "desktop/desktop.h"
#include "desktop/permissions.h"
#include "desktop/preflight.h"
#include "desktop/shell_impl.h"
#include "desktop/update.h"
#include "desktop/web_assets.h"
#include "fixtures/common.h"
#include "platform/app.h"
#include "platform/journal.h"
#include "platform/main_queue.h"
#include "platform/sim.h"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

class SimReset : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  void TearDown() override { platform::sim_reset(); }
};

// ---- Arguments ----------------------------------------------------------------------------

TEST(ArgDecoding, Table) {
  const std::vector<desktop::ArgSpec> obs = {{"host", desktop::ArgType::text, false},
                                             {"port", desktop::ArgType::u16, false},
                                             {"password", desktop::ArgType::text, true},
                                             {"keepPassword", desktop::ArgType::boolean, true}};
  const std::vector<desktop::ArgSpec> camera = {{"zoom", desktop::ArgType::number, false},
                                                {"fps", desktop::ArgType::u32, true}};
  const std::vector<desktop::ArgSpec> deck = {{"profiles", desktop::ArgType::profiles, false}};
  const std::vector<desktop::ArgSpec> none;
  struct Case {
    const std::vector<desktop::ArgSpec>* specs;
    const char* args;
    const char* error;  // null: decodes
  };
  const Case cases[] = {
      {&obs, R"({"host":"h","port":4455})", nullptr},
      {&obs, R"({"host":"h","port":0,"password":null,"keepPassword":null})", nullptr},
      {&obs, R"({"host":"h","port":65535,"password":"p","keepPassword":true})", nullptr},
      {&obs, R"({"port":4455})", "invalid argument host for command c: missing"},
      {&obs, R"({"host":null,"port":4455})", "invalid argument host for command c: missing"},
      {&obs, R"({"host":5,"port":4455})", "invalid argument host for command c: expected string"},
      {&obs, R"({"host":"h","port":65536})", "invalid argument port for command c: expected u16"},
      {&obs, R"({"host":"h","port":-1})", "invalid argument port for command c: expected u16"},
      {&obs, R"({"host":"h","port":4455.5})", "invalid argument port for command c: expected u16"},
      {&obs, R"({"host":"h","port":4455.0})", "invalid argument port for command c: expected u16"},
      {&obs, R"({"host":"h","port":"4455"})", "invalid argument port for command c: expected u16"},
      {&obs, R"({"host":"h","port":1,"keepPassword":"yes"})", "invalid argument keepPassword for command c: expected boolean"},
      // The first declared argument that does not fit is the one named.
      {&obs, R"({"host":1,"port":"x"})", "invalid argument host for command c: expected string"},
      {&obs, R"({"host":"h","port":1,"extra":1})", "invalid argument extra for command c: unknown argument"},
      {&camera, R"({"zoom":1})", nullptr},
      {&camera, R"({"zoom":1.5,"fps":4294967295})", nullptr},
      {&camera, R"({"zoom":1,"fps":4294967296})", "invalid argument fps for command c: expected u32"},
      {&camera, R"({"zoom":true})", "invalid argument zoom for command c: expected number"},
      {&none, R"({})", nullptr},
      {&none, R"([])", "invalid arguments for command c: expected an object"},
      {&none, R"({"a":1})", "invalid argument a for command c: unknown argument"},
      {&deck, R"({"profiles":{}})", "invalid argument profiles for command c: expected Profile[]"},
      {&deck, R"({"profiles":[]})", nullptr},
      {&deck, R"({"profiles":[{"id":"p","name":"P","activePageId":"a","pages":[],"x":1}]})",
       "invalid argument profiles for command c: expected Profile[]: deck profile has an unknown field \"x\""},
      {&deck,
       R"({"profiles":[{"id":"p","name":"P","activePageId":"a","pages":[{"id":"a","name":"A","columns":3,"buttons":[{"id":"b","label":"B","color":"#000000","actions":[],"glow":1}]}]}]})",
       "invalid argument profiles for command c: expected Profile[]: deck button has an unknown field \"glow\""},
  };
  for (const Case& c : cases) {
    auto decoded = desktop::decode_args("c", *c.specs, json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(decoded) << c.args;
      EXPECT_EQ(decoded.error(), c.error) << c.args;
    } else {
      EXPECT_TRUE(decoded) << c.args << ": " << decoded.error();
    }
  }
  auto decoded = desktop::decode_args("c", obs, json::parse(R"({"host":"h","port":4455,"password":null})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->u16("port"), 4455);
  EXPECT_EQ(decoded->optional_text("password"), std::nullopt);
  EXPECT_EQ(decoded->optional_boolean("keepPassword"), std::nullopt);
}

// ---- base64 ----------------------------------------------------------------------------------

TEST(Base64, StrictTable) {
  struct Case {
    std::string text;
    const char* decoded;  // null: refused
    const char* error;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYmFy", "foobar", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"Zg", nullptr, "invalid length 2"},
      {"Zm9vY", nullptr, "invalid length 5"},
      {"Zm9!", nullptr, "invalid character 0x21 at offset 3"},
      {"Zm9-", nullptr, "invalid character 0x2d at offset 3"},  // the URL alphabet is not this one
      {"Zm 9", nullptr, "invalid character 0x20 at offset 2"},
      {"Z===", nullptr, "invalid padding at offset 1"},
      {"Zg==Zg==", nullptr, "invalid padding at offset 2"},
      {"Zg=a", nullptr, "invalid padding at offset 2"},
      {"Zh==", nullptr, "invalid trailing bits at offset 1"},
      {"Zm9=", nullptr, "invalid trailing bits at offset 2"},
  };
  for (const Case& c : cases) {
    auto out = desktop::base64_decode_strict(c.text);
    if (c.decoded) {
      ASSERT_TRUE(out) << c.text << ": " << out.error();
      EXPECT_EQ(std::string(out->begin(), out->end()), c.decoded) << c.text;
    } else {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(out.error(), c.error) << c.text;
    }
  }
}

// ---- Versions and the manifest -----------------------------------------------------------------

TEST(Versions, ParseTable) {
  for (const char* ok : {"0.1.19", "1.0.0-beta.2", "1.0.0-alpha-1.0", "1.0.0+20130313144700", "1.0.0-rc.1+build.01",
                         "18446744073709551615.0.0"})
    EXPECT_TRUE(desktop_update::parse_version(ok)) << ok;
  for (const char* bad : {"", "1", "1.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b",
                          "1.0.0 ", "1.0.0-a_b", "18446744073709551616.0.0", "1.0.0.0", "a.b.c"})
    EXPECT_FALSE(desktop_update::parse_version(bad)) << bad;
}

TEST(Versions, OrderTable) {
  // Each version is below every one after it.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+a", "1.0.0+b", "1.0.1", "1.1.0", "2.0.0"};
  for (std::size_t i = 0; i < std::size(ordered); ++i)
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      const int c = desktop_update::compare(*desktop_update::parse_version(ordered[i]),
                                            *desktop_update::parse_version(ordered[j]));
      EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
}

std::string manifest(const std::string& macos_latest = "0.1.20", const std::string& macos_min = "0.1.0",
                     const std::string& schema = "1", const std::string& published = "\"2026-01-02T03:04:05Z\"",
                     const std::string& extra_channel = "") {
  auto channel = [](const std::string& latest, const std::string& min) {
    return R"({"latestVersion":")" + latest + R"(","minimumSupportedVersion":")" + min + R"("})";
  };
  return R"({"schemaVersion":)" + schema + R"(,"publishedAt":)" + published + R"(,"channels":{"macos":)" +
         channel(macos_latest, macos_min) + R"(,"windowsStandalone":)" + channel("9.0.0", "1.0.0") +
         R"(,"windowsStandaloneX86":)" + channel("9.0.0", "1.0.0") + R"(,"windowsStore":)" + channel("9.0.0", "1.0.0") +
         extra_channel + "}}";
}

TEST(Manifest, EvaluationTable) {
  using desktop_update::Channel;
  struct Case {
    std::string current;
    std::string body;
    Channel channel;
    const char* expected;  // the whole UpdateStatus, or the error sentence
  };
  const std::string p64(64, 'x'), p65(65, 'x');
  const Case cases[] = {
      {"0.1.19", manifest(), Channel::macos,
       R"({"currentVersion":"0.1.19","latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0","channel":"macos","updateAvailable":true,"updateRequired":false,"publishedAt":"2026-01-02T03:04:05Z"})"},
      {"0.1.19", manifest("0.1.19"), Channel::macos,
       R"({"currentVersion":"0.1.19","latestVersion":"0.1.19","minimumSupportedVersion":"0.1.0","channel":"macos","updateAvailable":false,"updateRequired":false,"publishedAt":"2026-01-02T03:04:05Z"})"},
      {"0.1.19", manifest("0.2.0", "0.1.20"), Channel::macos,
       R"({"currentVersion":"0.1.19","latestVersion":"0.2.0","minimumSupportedVersion":"0.1.20","channel":"macos","updateAvailable":true,"updateRequired":true,"publishedAt":"2026-01-02T03:04:05Z"})"},
      {"1.0.0-beta.2", manifest("1.0.0", "0.1.0"), Channel::macos,
       R"({"currentVersion":"1.0.0-beta.2","latestVersion":"1.0.0","minimumSupportedVersion":"0.1.0","channel":"macos","updateAvailable":true,"updateRequired":false,"publishedAt":"2026-01-02T03:04:05Z"})"},
      {"0.1.19", manifest(), Channel::windows_store,
       R"({"currentVersion":"0.1.19","latestVersion":"9.0.0","minimumSupportedVersion":"1.0.0","channel":"windowsStore","updateAvailable":true,"updateRequired":true,"publishedAt":"2026-01-02T03:04:05Z"})"},
      {"0.1.19", manifest("0.1.20", "0.2.0"), Channel::macos, "minimum supported version exceeds latest version"},
      {"0.1.19", manifest("latest"), Channel::macos, "invalid latest version"},
      {"0.1.19", manifest("0.1.20", "v0.1.0"), Channel::macos, "invalid minimum supported version"},
      {"x", manifest("bad"), Channel::macos, "invalid installed version"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "2"), Channel::macos, "unsupported update information version"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "256"), Channel::macos,
       "invalid update information: field \"schemaVersion\": expected an integer from 0 to 255"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "1.0"), Channel::macos,
       "invalid update information: field \"schemaVersion\": expected an integer from 0 to 255"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "-1"), Channel::macos,
       "invalid update information: field \"schemaVersion\": expected an integer from 0 to 255"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "1", "\"\""), Channel::macos, "invalid update publication date"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "1", "\"" + p65 + "\""), Channel::macos, "invalid update publication date"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "1", "7"), Channel::macos,
       "invalid update information: field \"publishedAt\": expected a string"},
      {"0.1.19", manifest("0.1.20", "0.1.0", "1", "\"a\"", R"(,"linux":{"latestVersion":"1.0.0","minimumSupportedVersion":"1.0.0"})"),
       Channel::macos, "invalid update information: unknown field \"linux\" in channels"},
      {"0.1.19", manifest(), Channel::linux, "Linux update information uses its dedicated manifest"},
      {"0.1.19", R"({"schemaVersion":1,"publishedAt":"a"})", Channel::macos,
       "invalid update information: missing field \"channels\" in update manifest"},
      {"0.1.19", R"({"schemaVersion":1,"schemaVersion":1,"publishedAt":"a","channels":{}})", Channel::macos, nullptr},
      {"0.1.19", "[]", Channel::macos, "invalid update information: update manifest: expected an object"},
  };
  for (const Case& c : cases) {
    auto status = desktop_update::evaluate_manifest(c.current, c.channel, c.body);
    if (!c.expected) {
      // A key given twice is refused by the reader, whatever it says exactly.
      ASSERT_FALSE(status) << c.body;
      EXPECT_TRUE(status.error().starts_with("invalid update information: ")) << status.error();
      continue;
    }
    if (std::string(c.expected).starts_with("{")) {
      ASSERT_TRUE(status) << c.body << ": " << status.error();
      EXPECT_EQ(desktop_update::to_json(*status).dump(), c.expected);
    } else {
      ASSERT_FALSE(status) << c.body;
      EXPECT_EQ(status.error(), c.expected) << c.body;
    }
  }
  // 64 bytes of publication date pass.
  EXPECT_TRUE(desktop_update::evaluate_manifest("0.1.19", Channel::macos, manifest("0.1.20", "0.1.0", "1", "\"" + p64 + "\"")));
}

TEST(Manifest, LinuxSentences) {
  const std::string ok = R"({"schemaVersion":1,"publishedAt":"p","linux":{"latestVersion":"0.2.0","minimumSupportedVersion":"0.1.0"}})";
  auto status = desktop_update::evaluate_linux_manifest("0.1.19", ok);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(desktop_update::to_json(*status)["channel"], "linux");
  EXPECT_TRUE(status->update_available);
  const std::pair<std::string, const char*> bad[] = {
      {R"({"schemaVersion":2,"publishedAt":"p","linux":{"latestVersion":"0.2.0","minimumSupportedVersion":"0.1.0"}})",
       "unsupported Linux update information version"},
      {R"({"schemaVersion":1,"publishedAt":"","linux":{"latestVersion":"0.2.0","minimumSupportedVersion":"0.1.0"}})",
       "invalid Linux update publication date"},
      {R"({"schemaVersion":1,"publishedAt":"p","linux":{"latestVersion":"0.2.0"}})",
       "invalid Linux update information: missing field \"minimumSupportedVersion\" in linux"},
  };
  for (const auto& [body, sentence] : bad) {
    auto r = desktop_update::evaluate_linux_manifest("0.1.19", body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), sentence);
  }
}

// ---- The product site and its pages ----------------------------------------------------------------

class Pages : public SimReset {};

TEST_F(Pages, SiteRulesAndOpeners) {
  struct Case {
    std::optional<std::string> site;
    const char* base;  // null: refused
    const char* error;
  };
  const Case sites[] = {
      {std::nullopt, nullptr, "no product site address is set"},
      {"", nullptr, "no product site address is set"},
      {"http://example.test", nullptr, "the product site address must be an https address"},
      {"https://", nullptr, "the product site address must be an https address"},
      {"https:///x", nullptr, "the product site address must be an https address"},
      {"https://a.test/x y", nullptr, "the product site address must be an https address"},
      {"https://a.test/?q", nullptr, "the product site address must be an https address"},
      {"https://a.test", "https://a.test", nullptr},
      {"HTTPS://a.test/base/", "HTTPS://a.test/base", nullptr},
  };
  for (const Case& c : sites) {
    desktop_update::Settings s;
    s.site = c.site;
    auto base = desktop_update::site_address(s);
    if (c.base) {
      ASSERT_TRUE(base) << *c.site;
      EXPECT_EQ(*base, c.base);
    } else {
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error(), c.error);
    }
  }

  desktop_update::Settings none;
  auto refused = desktop_update::open_destination(none, desktop_update::Destination::releases);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not open update destination: no product site address is set");
  EXPECT_TRUE(platform::journal_entries("process.start").empty());
  auto checked = desktop_update::check(none, "0.1.19");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "could not initialize update check: no product site address is set");
  // The outside pages need no site.
  EXPECT_TRUE(desktop_update::open_destination(none, desktop_update::Destination::vigembus_download));

  desktop_update::Settings site;
  site.site = "https://orbalune.test/";
  const std::pair<desktop_update::Destination, const char*> pages[] = {
      {desktop_update::Destination::releases, "https://orbalune.test/#releases"},
      {desktop_update::Destination::usb_setup_guide, "https://orbalune.test/guides.html?usbPlatform=macos"},
      {desktop_update::Destination::windows_setup_guide, "https://orbalune.test/guides.html#windows"},
      {desktop_update::Destination::windows_second_screen, "https://orbalune.test/guides.html#windows-second-screen"},
  };
  platform::journal_clear();
  for (const auto& [page, url] : pages) EXPECT_TRUE(desktop_update::open_destination(site, page));
  const auto started = platform::journal_entries("process.start");
  ASSERT_EQ(started.size(), std::size(pages));
  for (std::size_t i = 0; i < started.size(); ++i)
    EXPECT_EQ(started[i], (json{{"api", "process.start"}, {"program", "/usr/bin/open"}, {"args", {pages[i].second}}}));

  platform::sim_fail("process.start", "No such file or directory");
  auto failed = desktop_update::open_destination(site, desktop_update::Destination::usb_setup_guide);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not open USB setup guide: No such file or directory");
}

// ---- The set-up report ---------------------------------------------------------------------------

// The report of a ready Mac, whole; the cases below change parts of it.
const char* const kReadyReport = R"({
  "developmentMode": false, "platform": "macos", "servicesStarted": true, "canStart": true,
  "checks": [
    {"id": "installation", "label": "Installed application", "detail": "Orbalune is running from a stable installed location.", "state": "ready", "required": true},
    {"id": "input", "label": "Keyboard and pointer control", "detail": "Virtual HID is ready. Accessibility access is not required.", "state": "ready", "required": true},
    {"id": "usb", "label": "USB device support", "detail": "A device is connected over USB. Apple USB support is available. Tap Trust on your iPhone or iPad if prompted. Android USB access is set up. Approve the accessory prompt on Android if asked.", "state": "ready", "required": false},
    {"id": "network", "label": "Local network", "detail": "LAN address 192.168.1.20 is available. Devices must be on the same local network.", "state": "ready", "required": false},
    {"id": "screenCapture", "label": "Screen Recording", "detail": "Screen capture is ready for Second Screen.", "state": "ready", "required": false},
    {"id": "connections", "label": "Local and USB connections", "detail": "Local connection services are running. USB and discovery also depend on device drivers and network access.", "state": "ready", "required": true}
  ]})";

TEST(Preflight, WholeReportTable) {
  using desktop::InputBackend;
  using desktop::ScreenCaptureState;
  const desktop::PreflightProbes ready{false, InputBackend::virtual_hid, 1, true, {"192.168.1.20", "10.0.0.2"},
                                       ScreenCaptureState::ready};
  struct Case {
    const char* name;
    desktop::PreflightProbes probes;
    bool started;
    // Changes to the ready report: [check index or -1 for the top, key, value].
    std::vector<std::tuple<int, const char*, json>> changes;
  };
  auto with = [&](auto change) {
    desktop::PreflightProbes p = ready;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"ready", ready, true, {}},
      {"installation needed",
       with([](auto& p) { p.requires_installation = true; }),
       true,
       {{-1, "canStart", false},
        {0, "state", "needsAction"},
        {0, "detail",
         "Move Orbalune to Applications and open that copy so macOS permissions remain attached after updates."}}},
      {"accessibility input", with([](auto& p) { p.input = InputBackend::accessibility; }), true,
       {{1, "detail", "Legacy Accessibility input is ready."}}},
      {"no input",
       with([](auto& p) { p.input = InputBackend::none; }),
       true,
       {{-1, "canStart", false},
        {1, "state", "needsAction"},
        {1, "detail", "Grant Accessibility access so Orbalune can control this Mac when Virtual HID is unavailable."}}},
      {"no cable, no usbmuxd",
       with([](auto& p) {
         p.usb_connections = 0;
         p.apple_usb_service = false;
       }),
       true,
       {{2, "state", "pending"},
        {2, "detail",
         "No device is connected over USB yet. Connect a data cable, unlock the device, and open Orbalune on it. For a "
         "new device, select Add a device. Apple USB service is unavailable. Check whether Finder detects your unlocked "
         "device, then restart Orbalune. Android USB access is set up. Approve the accessory prompt on Android if "
         "asked."}}},
      {"no LAN",
       with([](auto& p) { p.lan_addresses.clear(); }),
       true,
       {{3, "state", "needsAction"},
        {3, "detail",
         "No LAN address is available. Connect to Wi-Fi or Ethernet for wireless pairing; USB controls remain "
         "available."}}},
      {"screen recording not granted",
       with([](auto& p) { p.screen_capture = ScreenCaptureState::needs_action; }),
       true,
       {{4, "state", "needsAction"},
        {4, "detail",
         "Allow Screen Recording to stream a Mac display with Second Screen. Other Orbalune features remain "
         "available."}}},
      {"screen recording unknown",
       with([](auto& p) { p.screen_capture = ScreenCaptureState::unavailable; }),
       true,
       {{4, "state", "unavailable"},
        {4, "detail", "Orbalune could not check Screen Recording access. Retry the checks or restart Orbalune."}}},
      {"services not started",
       ready,
       false,
       {{-1, "servicesStarted", false},
        {5, "state", "pending"},
        {5, "detail",
         "Connection services start only after this preflight. macOS may then ask for Local Network access."}}},
  };
  for (const Case& c : cases) {
    ordered_json expected = ordered_json::parse(kReadyReport);
    for (const auto& [index, key, value] : c.changes) {
      if (index < 0)
        expected[key] = value;
      else
        expected["checks"][index][key] = value;
    }
    EXPECT_EQ(desktop::preflight_status(c.probes, c.started).dump(), expected.dump()) << c.name;
  }
}

TEST(Preflight, AccessibilityStatusRecord) {
  EXPECT_EQ(desktop::accessibility_status(desktop::InputBackend::none, true).dump(),
            R"({"supported":true,"granted":false,"requiresInstallation":true,"inputBackend":"none"})");
  EXPECT_EQ(desktop::accessibility_status(desktop::InputBackend::virtual_hid, false).dump(),
            R"({"supported":true,"granted":true,"requiresInstallation":false,"inputBackend":"virtualHid"})");
}

TEST(Preflight, ScreenRecordingVersionRule) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"15.1\n", true},  {"11.0", true},    {"10.15.7", true}, {"10.15", true}, {"10", true},      {"10.x", true},
      {"10.14.6", false}, {"10.14", false}, {"10.9", false},   {"9.2", false},  {" 10.13\n", false}, {"", true},
      {"abc", true},     {std::nullopt, true},
  };
  for (const auto& [version, required] : cases)
    EXPECT_EQ(desktop::screen_capture_permission_required(version), required) << version.value_or("(no tool)");
  using S = desktop::ScreenCaptureState;
  EXPECT_EQ(desktop::screen_capture_state(true, true, true), S::ready);
  EXPECT_EQ(desktop::screen_capture_state(true, false, false), S::needs_action);
  EXPECT_EQ(desktop::screen_capture_state(false, false, false), S::ready);
  EXPECT_EQ(desktop::screen_capture_state(false, true, true), S::unavailable);
}

TEST(Preflight, InstallationPlaces) {
  auto never = [](const std::filesystem::path&) { return false; };
  auto always = [](const std::filesystem::path&) { return true; };
  const support::Result<std::filesystem::path> unknown = support::fail("gone");
  EXPECT_FALSE(desktop::requires_installation(unknown, always));
  EXPECT_FALSE(desktop::requires_installation(std::filesystem::path("/Applications/Orbalune.app/x"), never));
  EXPECT_TRUE(desktop::requires_installation(std::filesystem::path("/Volumes/Orbalune/Orbalune.app/x"), always));
  EXPECT_TRUE(desktop::requires_installation(
      std::filesystem::path("/private/var/folders/x/AppTranslocation/ABC/d/Orbalune.app/x"), never));
  EXPECT_FALSE(desktop::requires_installation(std::filesystem::path("/opt/\xff/x"), always));
}

// The input probe never sends a report to a helper that runs: a report carries the whole key
// state and would lift the keys a device holds.
TEST(Preflight, InputProbeLeavesHeldKeysAlone) {
  platform::sim_reset();
  struct Case {
    bool running;
    bool starts;
    bool trusted;
    desktop::InputBackend backend;
    int reports;
  };
  const Case cases[] = {
      {true, true, false, desktop::InputBackend::virtual_hid, 0},
      {false, true, false, desktop::InputBackend::virtual_hid, 1},
      {false, false, true, desktop::InputBackend::accessibility, 1},
      {false, false, false, desktop::InputBackend::none, 1},
  };
  for (const Case& c : cases) {
    platform::sim_set("permissions", {{"accessibility", c.trusted}});
    int reports = 0;
    desktop::KeyboardProbe probe{[&] { return c.running; }, [&] {
                                   ++reports;
                                   return c.starts;
                                 }};
    EXPECT_EQ(desktop::probe_input_backend(probe, false), c.backend);
    EXPECT_EQ(reports, c.reports);
  }
  EXPECT_EQ(desktop::probe_input_backend({}, false), desktop::InputBackend::none);
  platform::journal_clear();
  EXPECT_EQ(desktop::probe_input_backend({}, true), desktop::InputBackend::none);
  EXPECT_EQ(platform::journal_entries("accessibility.is_trusted").size(), 1u);
  platform::sim_reset();
}

TEST(Preflight, AppleUsbServiceWithAndWithoutListener) {
  fixtures::TempDir dir;
  const std::string path = (dir.path() / "usbmuxd").string();
  fixtures::ScopedEnv env("USBMUXD_SOCKET_ADDRESS", "UNIX:" + path);
  EXPECT_FALSE(desktop::apple_usb_service_reachable());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(desktop::apple_usb_service_reachable());
  ::close(fd);

  fixtures::ScopedEnv malformed("USBMUXD_SOCKET_ADDRESS", "TCP:127.0.0.1:27015");
  EXPECT_FALSE(desktop::apple_usb_service_reachable());
}

// ---- Permissions -------------------------------------------------------------------------------

class Permissions : public SimReset {};

TEST_F(Permissions, BundleIdentifierTable) {
  const std::pair<const char*, bool> cases[] = {
      {"com.orbalune.desktop", true}, {"a.b", true},      {"A-1.b2", true},  {"orbalune", false},
      {"", false},                    {"com.a_b", false}, {"com. a", false}, {"com.a/b", false},
      {"com.\xc3\xa9", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(desktop::valid_bundle_identifier(id), valid) << id;
  EXPECT_EQ(desktop::bundle_identifier(), "com.orbalune.desktop");

  auto refused = desktop::reset_accessibility("com.a_b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid Orbalune bundle identifier");
  EXPECT_TRUE(platform::journal_entries("process.run").empty()) << "nothing runs for an invalid identifier";
}

TEST_F(Permissions, TccutilOutcomes) {
  struct Case {
    json outcome;  // the scripted tccutil; null: it cannot start
    const char* error;
  };
  const Case cases[] = {
      {json::object(), nullptr},
      {{{"exit", 1}, {"stderr", "boom\n"}}, "macOS could not reset Orbalune Accessibility access: boom"},
      {{{"exit", 1}, {"stderr", " \n"}}, "macOS could not reset Orbalune Accessibility access"},
      {{{"exit", 1}}, "macOS could not reset Orbalune Accessibility access"},
      {{{"signal", 9}}, "macOS could not reset Orbalune Accessibility access"},
      {nullptr, "could not reset Orbalune Accessibility access: No such file or directory"},
  };
  for (const Case& c : cases) {
    platform::sim_reset();
    platform::journal_clear();
    if (c.outcome.is_null())
      platform::sim_fail("process.run", "No such file or directory");
    else
      platform::sim_set("programs", {{"/usr/bin/tccutil", c.outcome}});
    auto reset = desktop::reset_accessibility("com.orbalune.desktop");
    if (c.error) {
      ASSERT_FALSE(reset) << c.outcome;
      EXPECT_EQ(reset.error(), c.error);
    } else {
      EXPECT_TRUE(reset) << reset.error();
    }
    const auto runs = platform::journal_entries("process.run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], json({"reset", "Accessibility", "com.orbalune.desktop"}));
  }
}

TEST_F(Permissions, SettingsPanes) {
  EXPECT_TRUE(desktop::open_accessibility_settings());
  EXPECT_TRUE(desktop::open_screen_capture_settings());
  const auto started = platform::journal_entries("process.start");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["args"][0], "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  EXPECT_EQ(started[1]["args"][0], "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  platform::sim_fail("process.start", "Permission denied");
  EXPECT_EQ(desktop::open_accessibility_settings().error(), "could not open Accessibility settings: Permission denied");
  EXPECT_EQ(desktop::open_screen_capture_settings().error(),
            "could not open Screen Recording settings: Permission denied");
}

TEST_F(Permissions, AutostartExecQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/Orbalune/brisquell-desktop", R"("/opt/Orbalune/brisquell-desktop")"},
      {"/home/a b/My Apps/brisquell-desktop", R"("/home/a b/My Apps/brisquell-desktop")"},
      {"/home/$USER/x", R"("/home/\\$USER/x")"},
      {"/a\"b`c", R"("/a\\"b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
  };
  for (const auto& [path, exec] : cases) {
    auto quoted = desktop::autostart_exec(path);
    ASSERT_TRUE(quoted) << path;
    EXPECT_EQ(*quoted, exec) << path;
  }
  EXPECT_FALSE(desktop::autostart_exec("relative/brisquell-desktop"));
  EXPECT_FALSE(desktop::autostart_exec("/a\nb"));
}

TEST_F(Permissions, AutostartEntryFile) {
  fixtures::TempDir dir;
  const auto config = dir.path() / "config home";
  fixtures::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  platform::sim_set("executablePath", "/opt/my $apps/Orbalune Desktop/brisquell-desktop");
  const auto entry = config / "autostart" / "com.orbalune.desktop.desktop";

  EXPECT_EQ(desktop::autostart_entry_path(), entry);
  EXPECT_EQ(desktop::autostart_enabled(), false);
  // Disabling what is not there succeeds.
  EXPECT_TRUE(desktop::set_autostart(false));

  ASSERT_TRUE(desktop::set_autostart(true));
  EXPECT_EQ(desktop::autostart_enabled(), true);
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Orbalune\n"
            "Exec=\"/opt/my \\\\$apps/Orbalune Desktop/brisquell-desktop\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Nothing else is left in the folder (the temporary file was renamed over the entry).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

  ASSERT_TRUE(desktop::set_autostart(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(desktop::autostart_enabled(), false);

  // HOME stands in for an empty XDG_CONFIG_HOME.
  fixtures::ScopedEnv empty("XDG_CONFIG_HOME", "");
  fixtures::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(desktop::autostart_entry_path(), dir.path() / ".config" / "autostart" / "com.orbalune.desktop.desktop");
  fixtures::ScopedEnv no_home("HOME", std::nullopt);
  auto nowhere = desktop::set_autostart(true);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "could not update startup setting: neither XDG_CONFIG_HOME nor HOME is set");
  EXPECT_EQ(desktop::autostart_enabled().error(),
            "could not read startup setting: neither XDG_CONFIG_HOME nor HOME is set");
}

// ---- The wait of start_companion_services ------------------------------------------------------------

struct FakeStartup {
  int starts = 0;
  int ready_reads = 0;
  int ready_from = -1;  // the read from which ready is true (-1: never)
  int error_from = -1;  // the error read from which an error is recorded
  int error_reads = 0;

  desktop::ServiceStartup startup() {
    return {[this] { ++starts; },
            [this] {
              const int read = ready_reads++;
              return ready_from >= 0 && read >= ready_from;
            },
            [this]() -> std::optional<std::string> {
              const int read = error_reads++;
              if (error_from >= 0 && read >= error_from) return std::string("Address already in use");
              return std::nullopt;
            }};
  }
};

support::Status run_wait(FakeStartup& fake, desktop::ServiceWait wait) {
  asio::io_context io;
  auto done = asio::co_spawn(io, desktop::wait_for_services(fake.startup(), wait), asio::use_future);
  io.run();
  return done.get();
}

TEST(ServiceWait, Rounds) {
  const desktop::ServiceWait quick{100, std::chrono::milliseconds(1)};
  {
    FakeStartup ready;
    ready.ready_from = 0;
    ready.error_from = 0;  // an old error does not win over ready
    EXPECT_TRUE(run_wait(ready, quick));
    EXPECT_EQ(ready.starts, 1);
    EXPECT_EQ(ready.error_reads, 0);
  }
  {
    FakeStartup failing;
    failing.error_from = 2;  // recorded during the third round
    auto r = run_wait(failing, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Orbalune could not start its connection services: Address already in use");
    EXPECT_EQ(failing.error_reads, 3);
  }
  {
    FakeStartup silent;
    auto r = run_wait(silent, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Orbalune connection services did not start within five seconds. Retry the setup checks.");
    EXPECT_EQ(silent.error_reads, 100);
  }
  {
    FakeStartup late;
    late.ready_from = 99;  // ready on the last check, after the last pause
    EXPECT_TRUE(run_wait(late, {99, std::chrono::milliseconds(1)}));
  }
}

// ---- The Screen Recording request ---------------------------------------------------------------

// A window framework whose main thread the test plays: it keeps what is queued, runs it or drops it.
class HeldMainThread final : public platform::app::Host {
 public:
  std::optional<std::string> refuse;
  std::deque<std::function<void()>> queued;
  std::mutex mutex;

  bool has_window(std::string_view) override { return true; }
  support::Status window_unminimize(std::string_view) override { return {}; }
  support::Status window_show(std::string_view) override { return {}; }
  support::Status window_focus(std::string_view) override { return {}; }
  support::Status run_on_main_thread(std::function<void()> task) override {
    if (refuse) return support::fail(*refuse);
    std::lock_guard lock(mutex);
    queued.push_back(std::move(task));
    return {};
  }
  void emit(std::string_view, const json&) override {}
  support::Status restart() override { return {}; }
};

class ScreenRecording : public SimReset {
 protected:
  support::Result<bool> request(std::shared_ptr<platform::app::Host> app, std::chrono::milliseconds limit,
                                std::function<void()> main_thread) {
    asio::io_context io;
    auto done = asio::co_spawn(io, desktop::request_screen_capture_on_main(std::move(app), limit), asio::use_future);
    std::thread loop([&io] { io.run(); });
    if (main_thread) main_thread();
    loop.join();
    return done.get();
  }
};

TEST_F(ScreenRecording, GrantedRefusedAndOnTheMainThread) {
  fixtures::LogCapture log;
  auto app = std::make_shared<platform::app::SimulatedHost>();
  platform::sim_set("screenCaptureAccess", {{"granted", false}, {"grantOnRequest", true}});
  EXPECT_EQ(request(app, std::chrono::seconds(10), {}), true);
  EXPECT_EQ(platform::journal_entries("cg.screen_capture_request").size(), 1u);
  EXPECT_TRUE(log.contains("requesting macOS Screen Recording access on the main thread"));
  EXPECT_TRUE(log.contains("macOS Screen Recording request returned granted=true"));

  platform::sim_set("screenCaptureAccess", {{"granted", false}, {"grantOnRequest", false}});
  EXPECT_EQ(request(app, std::chrono::seconds(10), {}), false);
  EXPECT_TRUE(log.contains("macOS Screen Recording request returned granted=false"));

  platform::sim_fail("app.run_on_main_thread", "event loop closed");
  auto refused = request(app, std::chrono::seconds(10), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not schedule Screen Recording request: event loop closed");
}

TEST_F(ScreenRecording, NoAnswerInTimeAndDroppedRequest) {
  auto held = std::make_shared<HeldMainThread>();
  auto late = request(held, std::chrono::milliseconds(50), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "macOS did not finish the Screen Recording request");
  EXPECT_EQ(held->queued.size(), 1u);

  // The main thread drops the request without running it.
  auto dropped = request(held, std::chrono::seconds(30), [&] {
    fixtures::eventually([&] {
      std::lock_guard lock(held->mutex);
      return held->queued.size() == 2;
    });
    std::lock_guard lock(held->mutex);
    held->queued.clear();
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "Screen Recording request was cancelled before completion");
}

// ---- The embedded web build --------------------------------------------------------------------

TEST(WebAssets, EmbeddedBuildAndTypes) {
  const desktop::WebAsset* index = desktop::find_web_asset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(desktop::find_web_asset("/index.html"), index);
  const std::string page(index->bytes.begin(), index->bytes.end());
  EXPECT_NE(page.find("<title>Orbalune</title>"), std::string::npos);
  // The web UI's build: its entry script and style sheet are embedded beside the page.
  EXPECT_NE(page.find(R"(src="/assets/index.js")"), std::string::npos) << page;
  EXPECT_NE(desktop::find_web_asset("/assets/index.js"), nullptr);
  EXPECT_NE(desktop::find_web_asset("/assets/index.css"), nullptr);
  EXPECT_EQ(desktop::find_web_asset("/missing.js"), nullptr);
  EXPECT_EQ(desktop::find_web_asset(""), nullptr);
  const std::pair<const char*, const char*> types[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/a/b.js", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},       {"/i.svg", "image/svg+xml"},
      {"/x.png", "image/png"},                     {"/f.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"},      {"/dir.d/noext", "application/octet-stream"},
      {"/x.HTML", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(desktop::web_content_type(path), type) << path;
  EXPECT_EQ(desktop::kContentSecurityPolicy.size(), 256u);
}

}  // namespace
