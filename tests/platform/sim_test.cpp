#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/common.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "platform/system_info.h"

TEST(SimPlatform, JournalRecordsInOrderAndFilters) {
  platform::journal_clear();
  platform::journal("cg.post", {{"x", 1.5}});
  platform::journal("hid.report", {{"hex", "0a"}});
  platform::journal("cg.post", {{"x", 2}});
  auto all = platform::journal_entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["api"], "hid.report");
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["x"], 1.5);
  platform::journal_clear();
  EXPECT_TRUE(platform::journal_entries().empty());
}

TEST(SimPlatform, InjectedFailuresFireTheGivenNumberOfTimes) {
  platform::sim_reset();
  platform::sim_fail("scutil.computer_name", "scutil failed", 2);
  EXPECT_EQ(platform::computer_name().error(), "scutil failed");
  EXPECT_EQ(platform::computer_name().error(), "scutil failed");
  EXPECT_TRUE(platform::computer_name());
  platform::sim_fail("scutil.computer_name", "always");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(platform::computer_name());
  platform::sim_clear_failures();
  EXPECT_TRUE(platform::computer_name());
}

TEST(SimPlatform, ComputerNameFromSeededState) {
  platform::sim_reset({{"computerName", "Studio Mac"}});
  EXPECT_EQ(*platform::computer_name(), "Studio Mac");
  platform::sim_reset();
  auto real = platform::computer_name();
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->empty());
}

TEST(SimPlatform, DisplaysTellBuiltInMainAndPixels) {
  platform::sim_reset();
  platform::journal_clear();
  // The default: one display, main, pixels as points.
  EXPECT_EQ(platform::cg::main_display_id(), 1u);
  EXPECT_TRUE(platform::cg::display_is_main(1));
  EXPECT_FALSE(platform::cg::display_is_builtin(1));
  EXPECT_EQ(platform::cg::display_pixels_wide(1), 1920u);
  EXPECT_EQ(platform::cg::display_pixels_high(1), 1080u);

  platform::sim_reset(nlohmann::json::parse(R"({"displays":[
    {"id":4,"x":0,"y":0,"width":1440,"height":900,"builtin":true,"pixelWidth":2880,"pixelHeight":1800},
    {"id":6,"x":1440,"y":0,"width":2560,"height":1440,"main":true}]})"));
  EXPECT_EQ(platform::cg::main_display_id(), 6u);
  EXPECT_FALSE(platform::cg::display_is_main(4));
  EXPECT_TRUE(platform::cg::display_is_main(6));
  EXPECT_TRUE(platform::cg::display_is_builtin(4));
  EXPECT_FALSE(platform::cg::display_is_builtin(6));
  EXPECT_EQ(platform::cg::display_pixels_wide(4), 2880u);
  EXPECT_EQ(platform::cg::display_pixels_high(4), 1800u);
  EXPECT_EQ(platform::cg::display_pixels_wide(6), 2560u);
  EXPECT_EQ(platform::cg::display_pixels_high(6), 1440u);
  // An id that is not active.
  EXPECT_FALSE(platform::cg::display_is_main(99));
  EXPECT_EQ(platform::cg::display_pixels_wide(99), 0u);
  // Without a display marked main, the first listed is.
  platform::sim_reset(nlohmann::json::parse(R"({"displays":[{"id":8,"width":10,"height":10},{"id":9,"width":10,"height":10}]})"));
  EXPECT_EQ(platform::cg::main_display_id(), 8u);
  // Reads are not effects.
  EXPECT_TRUE(platform::journal_entries().empty());
  platform::sim_reset();
}
