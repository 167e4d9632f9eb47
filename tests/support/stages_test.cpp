// How a source opens, feeds and closes its sinks, and how a stage in the middle passes that on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/stage_recorder.h"
#include "support/stages.h"

namespace {

using fixtures::Events;
using fixtures::Recorder;
using fixtures::Relay;

// ---- Sources and sinks --------------------------------------------------------------------------

TEST(MediaStages, ASourceOpensFeedsAndClosesItsSinksInOrder) {
  struct Case {
    const char* what;
    int failing_open;  // index of the sink whose open fails, -1 for none
    int failing_push;  // index of the sink whose push fails, -1 for none
    bool opened;
    bool pushed;
    Events log;  // open, one push, then close_sinks()
  };
  const std::vector<Case> cases = {
      {"all open, all take the item", -1, -1, true, true,
       {"open a", "open b", "open c", "push a", "push b", "push c", "close c", "close b", "close a"}},
      {"the first fails to open: nothing to close", 0, -1, false, false, {"open a"}},
      {"the third fails to open: the two before close in reverse", 2, -1, false, false,
       {"open a", "open b", "open c", "close b", "close a"}},
      {"the second's push fails: the third does not get the item", -1, 1, true, false,
       {"open a", "open b", "open c", "push a", "push b", "close c", "close b", "close a"}},
      {"the last push fails", -1, 2, true, false,
       {"open a", "open b", "open c", "push a", "push b", "push c", "close c", "close b", "close a"}},
  };
  for (const auto& c : cases) {
    Events log;
    Recorder<int> a("a", log), b("b", log), s("c", log);
    std::vector<Recorder<int>*> sinks = {&a, &b, &s};
    support::Source<int> source;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      sinks[i]->open_ok = static_cast<int>(i) != c.failing_open;
      sinks[i]->push_ok = static_cast<int>(i) != c.failing_push;
      source.add_sink(*sinks[i]);
    }
    EXPECT_EQ(source.open_sinks(), c.opened) << c.what;
    EXPECT_EQ(source.sinks_open(), c.opened) << c.what;
    if (c.opened) { EXPECT_EQ(source.push_to_sinks(7), c.pushed) << c.what; }
    source.close_sinks();
    source.close_sinks();  // once only
    EXPECT_EQ(log, c.log) << c.what;
    EXPECT_FALSE(source.sinks_open()) << c.what;
  }
}

TEST(MediaStages, AStageInTheMiddleOpensAndClosesWhatComesAfterIt) {
  struct Case {
    const char* what;
    bool last_opens;
    bool last_takes;
    bool opened;
    bool pushed;
    Events log;
  };
  const std::vector<Case> cases = {
      {"the whole chain", true, true, true, true,
       {"open first", "open relay", "open last", "push first", "push relay", "push last", "close last", "close relay",
        "close first"}},
      {"the last fails to open: the relay's open fails and the first closes", false, true, false, false,
       {"open first", "open relay", "open last", "close first"}},
      {"the last refuses the item: the failure comes back through the relay", true, false, true, false,
       {"open first", "open relay", "open last", "push first", "push relay", "push last", "close last", "close relay",
        "close first"}},
  };
  for (const auto& c : cases) {
    Events log;
    Recorder<int> first("first", log), last("last", log);
    Relay relay("relay", log);
    last.open_ok = c.last_opens;
    last.push_ok = c.last_takes;
    relay.add_sink(last);
    support::Source<int> source;
    source.add_sink(first);
    source.add_sink(relay);
    EXPECT_EQ(source.open_sinks(), c.opened) << c.what;
    if (c.opened) { EXPECT_EQ(source.push_to_sinks(1), c.pushed) << c.what; }
    source.close_sinks();
    EXPECT_EQ(log, c.log) << c.what;
  }
}

}  // namespace
