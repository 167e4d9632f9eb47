// The natural-scrolling setting read through the program runner, once per worker.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/journal.h"
#include "platform/sim.h"
#include "trackpad/natural_scrolling.h"
#include "trackpad/worker.h"

using namespace trackpad;
using nlohmann::json;

namespace {

class NaturalScrollingSetting : public ::testing::Test {
 protected:
  NaturalScrollingSetting() {
    platform::sim_reset();
    platform::journal_clear();
  }
  ~NaturalScrollingSetting() override { platform::sim_reset(); }
  static void defaults_gives(json outcome) { platform::sim_set("programs", {{"/usr/bin/defaults", std::move(outcome)}}); }
};

}  // namespace

TEST_F(NaturalScrollingSetting, TheDefaultsOutputDecidesTheDirection) {
  struct Case {
    json outcome;  // null: not in the map (exits 0 without output)
    NaturalScrolling setting;
  } cases[] = {
      {{{"stdout", "0\n"}}, NaturalScrolling::NotNatural},
      {{{"stdout", " false \r\n"}}, NaturalScrolling::NotNatural},
      {{{"stdout", "No"}}, NaturalScrolling::NotNatural},
      {{{"stdout", "1\n"}}, NaturalScrolling::Natural},
      {{{"stdout", "YES"}}, NaturalScrolling::Natural},
      {{{"stdout", "\ttrue\n"}}, NaturalScrolling::Natural},
      {{{"stdout", "2\n"}}, NaturalScrolling::Undetermined},
      {{{"stdout", "0 1"}}, NaturalScrolling::Undetermined},
      {{{"stdout", "n\xC3\xB6"}}, NaturalScrolling::Undetermined},
      {nullptr, NaturalScrolling::Undetermined},
      {{{"exit", 1}, {"stdout", "0\n"}}, NaturalScrolling::Undetermined},
      {{{"signal", 9}}, NaturalScrolling::Undetermined},
  };
  for (const auto& c : cases) {
    platform::sim_reset();
    if (!c.outcome.is_null()) defaults_gives(c.outcome);
    EXPECT_EQ(read_system_natural_scrolling(), c.setting) << c.outcome.dump();
  }
  platform::sim_reset();
  platform::sim_fail("process.run", "could not start");
  EXPECT_EQ(read_system_natural_scrolling(), NaturalScrolling::Undetermined);

  EXPECT_EQ(scroll_direction_for(NaturalScrolling::NotNatural), (Point{-1, 1}));
  EXPECT_EQ(scroll_direction_for(NaturalScrolling::Natural), (Point{1, -1}));
  EXPECT_EQ(scroll_direction_for(NaturalScrolling::Undetermined), (Point{1, -1}));
}

TEST_F(NaturalScrollingSetting, AWorkerReadsItOnceWhenItIsBuilt) {
  defaults_gives({{"stdout", "0\n"}});
  const SystemKeyHandoff no_keys = [](std::string_view) -> support::Status { return {}; };
  TrackpadWorker worker(nullptr, WorkerHooks{no_keys, std::nullopt});
  EXPECT_EQ(worker.scroll().scroll_direction, (Point{-1, 1}));
  auto runs = platform::journal_entries("process.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["program"], "/usr/bin/defaults");
  EXPECT_EQ(runs[0]["args"], (json{"read", "-g", "com.apple.swipescrolldirection"}));

  // A worker given a direction does not ask.
  platform::journal_clear();
  TrackpadWorker given(nullptr, WorkerHooks{no_keys, Point{1, -1}});
  EXPECT_EQ(given.scroll().scroll_direction, (Point{1, -1}));
  EXPECT_TRUE(platform::journal_entries("process.run").empty());
}
