// Keyboard events, system-defined events, HID events and the program runner of the simulated
// Mac.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "platform/appkit.h"
#include "platform/cg.h"
#include "platform/iokit.h"
#include "platform/journal.h"
#include "platform/process.h"
#include "platform/sim.h"

using nlohmann::json;

class KeyboardFacilities : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
};

TEST_F(KeyboardFacilities, KeyEventsJournalCodeFlagsAndTheFirstTwentyUnits) {
  auto source = platform::cg::create_event_source(platform::cg::SourceState::HidSystem);
  ASSERT_TRUE(source);
  auto down = platform::cg::create_keyboard_event(source->get(), 0x08, true);
  auto up = platform::cg::create_keyboard_event(source->get(), 0x37, false);
  ASSERT_TRUE(down && up);
  platform::cg::set_flags(*down, 0x100000);
  ASSERT_TRUE(platform::cg::post(platform::cg::TapLocation::Hid, *down));
  ASSERT_TRUE(platform::cg::post(platform::cg::TapLocation::Hid, *up));

  // 19 units then a pair: the pair is cut in the middle, as the system cuts it.
  auto text = platform::cg::create_keyboard_event(source->get(), 0, true);
  std::u16string units(19, u'x');
  units += u"\U0001F600yz";
  platform::cg::keyboard_set_unicode_string(*text, units);
  EXPECT_EQ(text->unicode.size(), 20u);
  ASSERT_TRUE(platform::cg::post(platform::cg::TapLocation::Hid, *text));
  auto short_text = platform::cg::create_keyboard_event(source->get(), 0, false);
  platform::cg::keyboard_set_unicode_string(*short_text, u"H\u00e9");
  ASSERT_TRUE(platform::cg::post(platform::cg::TapLocation::Hid, *short_text));

  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].dump(), R"({"api":"cg.post","fields":{},"flags":1048576,"keycode":8,"tap":"hid","type":10})");
  EXPECT_EQ(posts[1].dump(), R"({"api":"cg.post","fields":{},"flags":0,"keycode":55,"tap":"hid","type":11})");
  EXPECT_EQ(posts[2]["unicode"], std::string(19, 'x') + "\xEF\xBF\xBD");
  EXPECT_EQ(posts[3]["unicode"], "H\xC3\xA9");
}

TEST_F(KeyboardFacilities, InjectedFailuresStopKeySystemAndHidEvents) {
  platform::sim_fail("cg.keyboard_event_create", "no key event", 1);
  EXPECT_EQ(platform::cg::create_keyboard_event(nullptr, 1, true).error(), "no key event");
  EXPECT_TRUE(platform::cg::create_keyboard_event(nullptr, 1, true));

  platform::sim_fail("appkit.event_create", "no appkit event", 1);
  EXPECT_EQ(platform::appkit::create_system_defined_event(0, 8, 0x0A00, -1).error(), "no appkit event");
  auto event = platform::appkit::create_system_defined_event(0, 8, 0x0A00, -1);
  ASSERT_TRUE(event);
  platform::sim_fail("appkit.cg_event", "no twin", 1);
  EXPECT_EQ(platform::appkit::cg_event(*event).error(), "no twin");

  for (const char* api : {"iokit.open", "iokit.lookup", "iokit.client_create", "iokit.event_create"}) {
    platform::sim_fail(api, std::string("failed ") + api, 1);
    auto library = platform::iokit::open();
    if (!library) {
      EXPECT_EQ(library.error(), std::string("failed ") + api);
      continue;
    }
    auto looked = platform::iokit::lookup(**library);
    if (!looked) {
      EXPECT_EQ(looked.error(), std::string("failed ") + api);
      continue;
    }
    auto client = platform::iokit::client_create(**library);
    if (!client) {
      EXPECT_EQ(client.error(), std::string("failed ") + api);
      continue;
    }
    EXPECT_EQ(platform::iokit::create_keyboard_event(**library, 1, 0x9B, true).error(), std::string("failed ") + api);
  }
  EXPECT_TRUE(platform::journal_entries().empty());
}

TEST_F(KeyboardFacilities, SystemDefinedEventPostsAtThePointerAndHidEventsDispatch) {
  platform::sim_set("cursor", {{"x", 10.5}, {"y", 20}});
  auto event = platform::appkit::create_system_defined_event(0, 8, 0x0B00, -1);
  ASSERT_TRUE(event);
  auto twin = platform::appkit::cg_event(*event);
  ASSERT_TRUE(twin);
  ASSERT_TRUE(platform::cg::post(platform::cg::TapLocation::Hid, *twin));
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].dump(),
            R"({"api":"cg.post","data1":2816,"data2":-1,"fields":{},"flags":0,"subtype":8,"tap":"hid","type":14,"x":10.5,"y":20.0})");

  auto library = platform::iokit::open();
  ASSERT_TRUE(library);
  auto client = platform::iokit::client_create(**library);
  ASSERT_TRUE(client);
  auto down = platform::iokit::create_keyboard_event(**library, 1, 0x9B, true);
  ASSERT_TRUE(down);
  platform::iokit::dispatch(**client, *down);
  auto dispatched = platform::journal_entries("iokit.dispatch");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].dump(), R"({"api":"iokit.dispatch","down":true,"usage":155,"usagePage":1})");
}

TEST_F(KeyboardFacilities, ProcessRunnerFollowsTheScriptedOutcomes) {
  fixtures::TempDir dir;
  auto stand_in = dir.path() / "stand_in.sh";
  {
    std::ofstream f(stand_in);
    f << "#!/bin/sh\necho \"out $*\"\necho err >&2\nexit 3\n";
  }
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  auto sleeper = dir.path() / "sleeper.sh";
  {
    std::ofstream f(sleeper);
    f << "#!/bin/sh\nexec sleep 30\n";
  }
  std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
  platform::sim_set("programs", {
                                    {"/usr/bin/open", {{{"exit", 1}, {"stderr", "no app"}}, {{"signal", 9}}}},
                                    {"stand-in", {{"run", stand_in.string()}}},
                                    {"slow", {{"run", sleeper.string()}}},
                                });
  const std::vector<std::string> args = {"-a", "Mission Control"};

  auto first = platform::process::run("/usr/bin/open", args);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::process::status_text(*first), "exit status: 1");
  EXPECT_EQ(first->stderr_text, "no app");
  for (int i = 0; i < 2; ++i) {  // the last outcome of a list repeats
    auto later = platform::process::run("/usr/bin/open", args);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->signal, 9);
    EXPECT_EQ(platform::process::status_text(*later), "signal: 9");
  }

  auto unscripted = platform::process::run("/usr/bin/defaults", args);
  ASSERT_TRUE(unscripted);
  EXPECT_TRUE(unscripted->success());
  EXPECT_EQ(unscripted->stdout_text, "");

  auto real = platform::process::run("stand-in", args);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->exit_code, 3);
  EXPECT_EQ(real->stdout_text, "out -a Mission Control\n");
  EXPECT_EQ(real->stderr_text, "err\n");

  auto slow = platform::process::run("slow", {}, {.time_limit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_FALSE(slow->success());

  platform::sim_fail("process.run", "No such file or directory", 1);
  EXPECT_EQ(platform::process::run("/usr/bin/open", args).error(), "No such file or directory");

  // A reset starts the lists from their first outcome again.
  platform::sim_reset();
  platform::sim_set("programs", {{"/usr/bin/open", {{{"exit", 1}}, {{"exit", 2}}}}});
  EXPECT_EQ(platform::process::run("/usr/bin/open", args)->exit_code, 1);
  EXPECT_EQ(platform::process::run("/usr/bin/open", args)->exit_code, 2);

  auto runs = platform::journal_entries("process.run");
  ASSERT_EQ(runs.size(), 9u);
  EXPECT_EQ(runs[0].dump(), R"({"api":"process.run","args":["-a","Mission Control"],"program":"/usr/bin/open"})");
  EXPECT_EQ(runs[5]["program"], "slow");
}
