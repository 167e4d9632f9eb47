// The clipboard bridge on the simulated pasteboard and a real broadcast channel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "clipboard/clipboard.h"
#include "fixtures/common.h"
#include "platform/journal.h"
#include "platform/pasteboard.h"
#include "platform/sim.h"
#include "server/state.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Channel = support::Broadcast<std::string>;

// Generous: the thread polls every 180 ms; a loaded machine may need more.
constexpr auto kWait = 5s;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    auto [tx, rx] = Channel::channel(128);
    rx_ = std::move(rx);
    auto started = clipboard::start(tx);
    ASSERT_TRUE(started) << started.error();
    bridge_ = *started;
  }
  void TearDown() override { bridge_.reset(); }

  // The next message on the channel, parsed; null when none came in time.
  json next(std::chrono::milliseconds limit = kWait) {
    auto r = rx_.recv_for(limit);
    if (!r) return nullptr;
    return json::parse(*r.item);
  }
  // True when nothing arrives within `quiet`.
  bool silent(std::chrono::milliseconds quiet = 600ms) { return !rx_.recv_for(quiet); }

  std::size_t pasteboard_writes() { return platform::journal_entries("pasteboard.set_text").size(); }

  Channel::Receiver rx_;
  clipboard::ClipboardBridgeHandle bridge_;
};

struct CheckCase {
  const char* name;
  std::size_t id_bytes;
  std::size_t text_bytes;
  const char* source;
  bool consent;
  const char* error;  // "" for success
};

class BridgeChecks : public Bridge, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(BridgeChecks, AnswersTheCodeOfTheFirstBrokenRule) {
  const CheckCase& c = GetParam();
  bridge_->set_enabled(c.consent);
  const std::string id(c.id_bytes, 'i');
  const std::string text(c.text_bytes, 't');
  auto r = bridge_->apply_remote(id, text, c.source);
  if (*c.error == '\0') {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(platform::sim_get(platform::pasteboard::kStateKey), text);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(pasteboard_writes(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BridgeChecks,
    ::testing::Values(CheckCase{"Id7", 7, 4, "android", true, "invalid_clipboard_id"},
                      CheckCase{"Id8", 8, 4, "android", true, ""},
                      CheckCase{"Id64", 64, 4, "ios", true, ""},
                      CheckCase{"Id65", 65, 4, "android", true, "invalid_clipboard_id"},
                      CheckCase{"TextAtLimit", 8, 262'144, "desktop", true, ""},
                      CheckCase{"TextOverLimit", 8, 262'145, "android", true, "clipboard_too_large"},
                      CheckCase{"CapitalSource", 8, 4, "Android", true, "invalid_clipboard_source"},
                      CheckCase{"ConsentOff", 8, 4, "android", false, "clipboard_sharing_disabled"},
                      // The order of the checks: a bad id is reported before everything else.
                      CheckCase{"IdBeforeSize", 3, 262'145, "x", false, "invalid_clipboard_id"},
                      CheckCase{"SizeBeforeSource", 8, 262'145, "x", false, "clipboard_too_large"},
                      CheckCase{"SourceBeforeConsent", 8, 4, "x", false, "invalid_clipboard_source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, DeviceTextIsAppliedAndBroadcastUnderItsIdWithoutADesktopEcho) {
  bridge_->set_enabled(true);
  ASSERT_TRUE(bridge_->apply_remote("phone-clip-1", "from the phone", "android"));
  EXPECT_EQ(platform::sim_get(platform::pasteboard::kStateKey), "from the phone");
  const auto writes = platform::journal_entries("pasteboard.set_text");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (json{{"api", "pasteboard.set_text"}, {"text", "from the phone"}}));

  auto r = rx_.recv_for(kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r.item, R"({"id":"phone-clip-1","source":"android","text":"from the phone","type":"clipboard.update"})");
  // Several polls pass without the text coming back as the Mac's own.
  EXPECT_TRUE(silent(700ms));
  EXPECT_EQ(bridge_->latest_message(), *r.item);
}

TEST_F(Bridge, SameTextTwiceIsWrittenOnceAndBroadcastTwice) {
  bridge_->set_enabled(true);
  ASSERT_TRUE(bridge_->apply_remote("first-id-1", "again", "ios"));
  ASSERT_TRUE(bridge_->apply_remote("second-id-2", "again", "ios"));
  EXPECT_EQ(pasteboard_writes(), 1u);
  EXPECT_EQ(next()["id"], "first-id-1");
  EXPECT_EQ(next()["id"], "second-id-2");
}

TEST_F(Bridge, ConsentOnPublishesThePasteboardAndOffStopsIt) {
  platform::sim_set(platform::pasteboard::kStateKey, "copied on the Mac");
  EXPECT_TRUE(silent(400ms)) << "nothing is shared without consent";
  EXPECT_EQ(bridge_->latest_message(), std::nullopt);

  bridge_->set_enabled(true);
  json m = next();
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m["text"], "copied on the Mac");
  EXPECT_EQ(m["source"], "desktop");
  EXPECT_EQ(m["type"], "clipboard.update");
  static const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(m["id"].get<std::string>(), uuid4)) << m;
  EXPECT_TRUE(silent(400ms)) << "an unchanged pasteboard is shared once";

  // A new copy is shared as a new entry; a text over the limit is not.
  platform::sim_set(platform::pasteboard::kStateKey, "second copy");
  json second = next();
  EXPECT_EQ(second["text"], "second copy");
  EXPECT_NE(second["id"], m["id"]);
  platform::sim_set(platform::pasteboard::kStateKey, std::string(262'145, 'x'));
  EXPECT_TRUE(silent(500ms));

  bridge_->set_enabled(false);
  EXPECT_EQ(bridge_->latest_message(), std::nullopt) << "a change of consent forgets the latest entry";
  platform::sim_set(platform::pasteboard::kStateKey, "after consent went off");
  EXPECT_TRUE(silent(600ms));

  // Back on: the entry forgotten at the switch is not offered, and the current text is
  // shared anew at the next poll.
  bridge_->set_enabled(true);
  EXPECT_EQ(next()["text"], "after consent went off");
}

// The context switches of this process's thread named `name` so far; -1 when there is none.
long thread_switches(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got != name.substr(0, 15)) continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) switches += std::stol(line.substr(line.find(':') + 1));
    return switches;
  }
  return -1;
}

TEST_F(Bridge, WithConsentOffTheThreadSleepsUntilSomethingHappens) {
  std::this_thread::sleep_for(200ms);  // the first cycle has run
  const long before = thread_switches("Orbalune-Clipboard");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(1s);  // five periods
  EXPECT_LE(thread_switches("Orbalune-Clipboard") - before, 1) << "no wake-up per period while consent is off";
  // Turning consent on wakes it: the current text is shared.
  platform::sim_set(platform::pasteboard::kStateKey, "copied while off");
  bridge_->set_enabled(true);
  EXPECT_EQ(next()["text"], "copied while off");
}

TEST_F(Bridge, RefusedPasteboardWriteAnswersUnavailable) {
  bridge_->set_enabled(true);
  platform::sim_fail("pasteboard.set_text", "the pasteboard is locked", 1);
  auto r = bridge_->apply_remote("device-id-1", "text", "android");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipboard_unavailable");
  EXPECT_TRUE(silent(400ms));
  // The next one goes through.
  EXPECT_TRUE(bridge_->apply_remote("device-id-2", "text", "android"));
}

TEST_F(Bridge, FailedReadSharesNothingInThatCycle) {
  platform::sim_set(platform::pasteboard::kStateKey, "kept back");
  platform::sim_fail("pasteboard.get_text", "unreadable", 3);
  bridge_->set_enabled(true);
  // Once the failures are used up, the text is shared.
  EXPECT_EQ(next()["text"], "kept back");
}

TEST(BridgeLifetime, DroppingTheLastHandleEndsTheThread) {
  platform::sim_reset();
  auto [tx, rx] = Channel::channel(8);
  for (int i = 0; i < 3; ++i) {
    auto started = clipboard::start(tx);
    ASSERT_TRUE(started);
    (*started)->set_enabled(true);
    started->reset();  // joins the thread; the sanitizers would report a leak otherwise
  }
  SUCCEED();
}

// ---- The consent as the desktop window changes it. ----

class Consent : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    auto admin = server::PairingAdmin::create({clipboard::feature(clipboard::start_system)});
    ASSERT_TRUE(admin) << admin.error();
    admin_.emplace(std::move(*admin));
  }
  void TearDown() override { admin_.reset(); }

  // The program's bridge, as the clipboard feature offers it.
  std::shared_ptr<clipboard::ClipboardBridge> bridge() const {
    return admin_->state.features->services().find<clipboard::ClipboardBridge>();
  }

  fixtures::TempConfigDir config_;
  std::optional<server::PairingAdmin> admin_;
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Consent, PrivacyFileHoldsExactlyTheFlagAndIsReadAtTheNextStart) {
  EXPECT_FALSE(clipboard::clipboard_sharing_enabled(*admin_));
  auto on = clipboard::set_clipboard_sharing_enabled(*admin_, true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  EXPECT_TRUE(clipboard::clipboard_sharing_enabled(*admin_));
  EXPECT_EQ(read_text(config_.path() / "privacy.json"), R"({"clipboardSharing":true})");

  // A new program start reads it back.
  admin_.reset();
  auto again = server::PairingAdmin::create({clipboard::feature(clipboard::start_system)});
  ASSERT_TRUE(again);
  EXPECT_TRUE(clipboard::clipboard_sharing_enabled(*again));

  auto off = clipboard::set_clipboard_sharing_enabled(*again, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_EQ(read_text(config_.path() / "privacy.json"), R"({"clipboardSharing":false})");
}

TEST_F(Consent, UnwritableFileAnswersTheErrorAndKeepsTheConsent) {
  ASSERT_TRUE(clipboard::set_clipboard_sharing_enabled(*admin_, true));
  // privacy.json as a directory cannot be written, whoever runs the test.
  std::filesystem::remove(config_.path() / "privacy.json");
  std::filesystem::create_directory(config_.path() / "privacy.json");

  bridge()->set_enabled(false);
  auto on = clipboard::set_clipboard_sharing_enabled(*admin_, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Is a directory");
  EXPECT_FALSE(clipboard::clipboard_sharing_enabled(*admin_)) << "turning on failed: it stays off";

  bridge()->set_enabled(true);
  auto off = clipboard::set_clipboard_sharing_enabled(*admin_, false);
  ASSERT_FALSE(off);
  EXPECT_FALSE(clipboard::clipboard_sharing_enabled(*admin_)) << "turning off takes effect before the write";
}

TEST_F(Consent, MissingDirectoryIsCreatedAndAFileInItsPlaceIsTheError) {
  const auto nested = config_.path() / "a" / "b";
  {
    fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", nested.string());
    ASSERT_TRUE(clipboard::set_clipboard_sharing_enabled(*admin_, true));
    EXPECT_EQ(read_text(nested / "privacy.json"), R"({"clipboardSharing":true})");
  }
  std::ofstream(config_.path() / "plain-file") << "x";
  fixtures::ScopedEnv env("ORBALUNE_CONFIG_DIR", (config_.path() / "plain-file" / "sub").string());
  bridge()->set_enabled(false);
  auto r = clipboard::set_clipboard_sharing_enabled(*admin_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  EXPECT_FALSE(clipboard::clipboard_sharing_enabled(*admin_));
}

TEST_F(Consent, NoConfigurationDirectory) {
  fixtures::ScopedEnv config("ORBALUNE_CONFIG_DIR", std::nullopt);
  fixtures::ScopedEnv home("HOME", std::nullopt);
  auto r = clipboard::set_clipboard_sharing_enabled(*admin_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "configuration directory unavailable");
}

}  // namespace
