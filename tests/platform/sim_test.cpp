#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/common.h"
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
