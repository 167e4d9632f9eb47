// Clicks, held buttons, system gestures and resets on a worker stepped by hand: click counting
// on the system-event road, who owns a held button, and each road with its failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stepped_worker.h"

using namespace trackpad;
using namespace trackpad_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kA = "aaaaaaaa11111111aaaaaaaa11111111";
const std::string kB = "bbbbbbbb22222222bbbbbbbb22222222";

json click(const char* button) { return {{"event", "click"}, {"button", button}}; }
json press(const char* button, bool active = true) { return {{"event", "button"}, {"button", button}, {"active", active}}; }

class Buttons : public SteppedWorker {
 protected:
  // (type, button) of every posted mouse event.
  static std::vector<std::pair<int, int>> mouse_posts() {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : posts()) out.emplace_back(p["type"].get<int>(), p["button"].get<int>());
    return out;
  }
  static std::vector<int> click_states() {
    std::vector<int> out;
    for (const auto& p : posts()) out.push_back(p["fields"].value("1", 0));
    return out;
  }
};

}  // namespace

TEST_F(Buttons, ClicksCountIntoDoubleAndTripleClicksOnTheSystemRoad) {
  struct Step {
    const char* button;
    std::chrono::nanoseconds after;  // since the previous click
    double x;                        // where the pointer is (y stays 540)
    int state;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"0.3 s and 2 points apart: 1, 2, 3, then 3 again",
       {{"left", 0ns, 100, 1}, {"left", 300ms, 102, 2}, {"left", 300ms, 104, 3}, {"left", 300ms, 106, 3}}},
      {"the other button starts again",
       {{"left", 0ns, 100, 1}, {"right", 300ms, 100, 1}, {"right", 300ms, 100, 2}, {"left", 300ms, 100, 1}}},
      {"0.6 s later starts again", {{"left", 0ns, 100, 1}, {"left", 600ms, 100, 1}}},
      {"exactly 0.5 s still counts", {{"left", 0ns, 100, 1}, {"left", 500ms, 100, 2}}},
      {"0.5 s and 1 ns does not", {{"left", 0ns, 100, 1}, {"left", 500ms + 1ns, 100, 1}}},
      {"7 points away starts again", {{"left", 0ns, 100, 1}, {"left", 100ms, 107, 1}}},
      {"exactly 6 points still counts", {{"left", 0ns, 100, 1}, {"left", 100ms, 106, 2}}},
  };
  for (const auto& c : cases) {
    build(false);
    platform::journal_clear();
    std::vector<int> expected;
    std::vector<std::pair<int, int>> types;
    for (const auto& s : c.steps) {
      clock->advance(s.after);
      put_cursor(s.x, 540);
      ok(click(s.button));
      expected.insert(expected.end(), {s.state, s.state});
      const bool right = std::string(s.button) == "right";
      types.emplace_back(right ? 3 : 1, right ? 1 : 0);
      types.emplace_back(right ? 4 : 2, right ? 1 : 0);
    }
    EXPECT_EQ(click_states(), expected) << c.what;
    EXPECT_EQ(mouse_posts(), types) << c.what;
    EXPECT_EQ(posts().back()["x"], c.steps.back().x) << c.what;
  }
}

TEST_F(Buttons, TheHelperClicksAndHoldsWithExactLines) {
  build(true);
  ok(click("left"));
  ok(click("right"));
  ok(press("left"));
  ok(press("left", false));
  EXPECT_EQ(*lines, (std::vector<std::string>{R"({"button":"left","type":"click"})",
                                              R"({"button":"right","type":"click"})",
                                              R"({"active":true,"button":"left","type":"button"})",
                                              R"({"active":false,"button":"left","type":"button"})"}));
  EXPECT_TRUE(posts().empty());
  EXPECT_FALSE(worker->native().last_click_at) << "no click count on the helper road";
}

TEST_F(Buttons, AHeldButtonBelongsToTheSourceThatPressedIt) {
  build(false);
  // A presses; B's release and A's release of the other button do nothing.
  ok(press("left"), kA);
  ok(press("left", false), kB);
  ok(press("right", false), kA);
  EXPECT_EQ(mouse_posts(), (std::vector<std::pair<int, int>>{{1, 0}}));
  EXPECT_EQ(worker->held_owner(), kA);
  // A presses left again: nothing more is posted.
  ok(press("left"), kA);
  EXPECT_EQ(mouse_posts().size(), 1u);
  // B takes over: A's left goes up first, with a line that does not give A's token away.
  ok(press("left"), kB);
  EXPECT_EQ(mouse_posts(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {1, 0}}));
  EXPECT_EQ(worker->held_owner(), kB);
  ASSERT_TRUE(logs.contains("[brisquell] released stale trackpad button owned by aaaaaaaa..."));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kA), std::string::npos) << l;
  // B presses right: its own left is released as stale too.
  ok(press("right"), kB);
  EXPECT_EQ(mouse_posts().back(), (std::pair<int, int>{3, 1}));
  EXPECT_EQ(worker->held_button(), PointerButton::Right);
  ok(press("right", false), kB);
  EXPECT_EQ(mouse_posts().back(), (std::pair<int, int>{4, 1}));
  EXPECT_FALSE(worker->held_button());
  EXPECT_FALSE(worker->held_owner());
}

TEST_F(Buttons, TheOwnersContactGestureOrResetReleasesItsButton) {
  const json releasing[] = {
      {{"event", "contact"}, {"active", true}, {"fingers", 1}},
      {{"event", "contact"}, {"active", false}},
      {{"event", "contact"}, {"active", true}, {"fingers", 2}},
      {{"event", "system_gesture"}, {"gesture", "space_left"}},
      {{"event", "reset"}},
  };
  for (const auto& e : releasing) {
    build(false);
    platform::journal_clear();
    ok(press("left"), kA);
    ok(e, kB);  // another source's event leaves it held
    EXPECT_EQ(worker->held_owner(), kA) << e.dump();
    ok(e, kA);
    EXPECT_FALSE(worker->held_button()) << e.dump();
    EXPECT_EQ(mouse_posts(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}})) << e.dump();
  }
}

TEST_F(Buttons, MovesAreDragsWhileTheLeftButtonIsDownThroughSystemEvents) {
  build(false);
  auto move_types = [&] {
    std::vector<int> out;
    for (const auto& p : posts())
      if (p["type"] == 5 || p["type"] == 6) out.push_back(p["type"]);
    platform::journal_clear();
    return out;
  };
  ok({{"event", "move"}, {"dx", 3}, {"dy", 0}, {"dt", 0.004}});
  frames(1);
  EXPECT_EQ(move_types(), std::vector<int>{5});
  ok(press("left"));
  EXPECT_TRUE(worker->native().left_drag);
  ok({{"event", "move"}, {"dx", 3}, {"dy", 0}, {"dt", 0.004}});
  frames(1);
  EXPECT_EQ(move_types(), std::vector<int>{6});
  ok(press("left", false));
  ok(press("right"));
  EXPECT_FALSE(worker->native().left_drag);
  ok({{"event", "move"}, {"dx", 3}, {"dy", 0}, {"dt", 0.004}});
  frames(1);
  EXPECT_EQ(move_types(), std::vector<int>{5});
}

TEST_F(Buttons, ButtonsClicksAndGesturesFlushAFrameFirstButResetsDiscard) {
  for (const json& e : {press("left"), click("left"), json{{"event", "system_gesture"}, {"gesture", 1}}}) {
    build(true);
    ok({{"event", "move"}, {"dx", 10}, {"dy", 0}});
    ok(e);
    ASSERT_GE(lines->size(), 1u) << e.dump();
    EXPECT_EQ(json::parse(lines->front())["type"], "move") << "one share goes out before " << e.dump();
  }
  build(true);
  ok({{"event", "move"}, {"dx", 10}, {"dy", 0}});
  ok({{"event", "reset"}});
  frames(5);
  EXPECT_TRUE(lines->empty());
}

TEST_F(Buttons, SystemGesturesAreHandedToTheGestureWorker) {
  build(true);
  ok(press("left"), kA);
  ok({{"event", "contact"}, {"active", true}, {"fingers", 2}}, kB);
  ok({{"event", "scroll"}, {"dx", 0}, {"dy", 5}}, kB);
  ok({{"event", "system_gesture"}, {"gesture", "space_right"}}, kA);
  EXPECT_EQ(system_keys, std::vector<std::string>{"system_space_right"});
  EXPECT_EQ(lines->back(), R"({"active":false,"button":"left","type":"button"})") << "released before the hand-off";
  EXPECT_FALSE(worker->scroll().scroll_contact);
  ok({{"event", "system_gesture"}, {"gesture", 0}}, kA);
  EXPECT_EQ(system_keys, (std::vector<std::string>{"system_space_right", "system_space_left"}));
  system_key_error = "trackpad system-key worker unavailable";
  EXPECT_EQ(send({{"event", "system_gesture"}, {"gesture", "space_left"}}).error(),
            "trackpad system-key worker unavailable");
}

TEST_F(Buttons, EachRoadFallsThroughToTheNextAndFailuresSaySo) {
  // The helper refuses: system events.
  build(true);
  *helper_accepts = false;
  ok(click("left"));
  ok(press("right"));
  EXPECT_EQ(lines->size(), 2u);
  EXPECT_EQ(mouse_posts(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 1}}));

  struct Case {
    const char* what;
    std::vector<std::pair<const char*, unsigned>> failing;  // api, calls that pass first
    json event;
    std::string error;                        // empty: success
    std::vector<std::string> injector;        // "button/direction" done by the fallback
    std::size_t posted;                       // system events posted
  } cases[] = {
      {"no pointer position: the injector clicks", {{"cg.event_create", 0}}, click("left"), "", {"left/click"}, 0},
      {"no mouse event: the injector presses", {{"cg.mouse_event_create", 0}}, press("right"), "", {"right/press"}, 0},
      {"the release event fails after the press was posted", {{"cg.mouse_event_create", 1}}, click("left"), "",
       {"left/click"}, 1},
      {"the injector fails to click", {{"cg.mouse_event_create", 0}, {"inputsim.button", 0}}, click("left"),
       "click failed: injector broke", {}, 0},
      {"the injector fails to press", {{"cg.mouse_event_create", 0}, {"inputsim.button", 0}}, press("left"),
       "button state failed: injector broke", {}, 0},
      {"no injector", {{"cg.mouse_event_create", 0}, {"inputsim.create", 0}}, click("right"),
       "trackpad unavailable: injector broke", {}, 0},
  };
  for (const auto& c : cases) {
    build(false);
    platform::journal_clear();
    for (const auto& [api, after] : c.failing) platform::sim_fail(api, "injector broke", 0, after);
    auto result = send(c.event);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    std::vector<std::string> done;
    for (const auto& e : platform::journal_entries("inputsim.button"))
      done.push_back(e["button"].get<std::string>() + "/" + e["direction"].get<std::string>());
    EXPECT_EQ(done, c.injector) << c.what;
    EXPECT_EQ(posts().size(), c.posted) << c.what;
    EXPECT_FALSE(worker->native().last_click_at) << c.what << ": the click memory changes only with both events";
    if (c.event["event"] == "button") {
      EXPECT_EQ(worker->held_button().has_value(), c.error.empty()) << c.what;
    }
    platform::sim_clear_failures();
  }
}

TEST_F(Buttons, AFailedReleaseKeepsTheButtonHeld) {
  build(false);
  ok(press("left"), kA);
  platform::sim_fail("cg.mouse_event_create", "x", 1);
  platform::sim_fail("inputsim.button", "stuck", 1);
  EXPECT_EQ(send(press("left", false), kA).error(), "button state failed: stuck");
  EXPECT_EQ(worker->held_owner(), kA);
  // A takeover whose release fails makes no new press.
  platform::sim_fail("cg.mouse_event_create", "x", 1);
  platform::sim_fail("inputsim.button", "stuck", 1);
  EXPECT_FALSE(send(press("right"), kB));
  EXPECT_EQ(worker->held_owner(), kA);
  EXPECT_EQ(worker->held_button(), PointerButton::Left);
  ok({{"event", "reset"}}, kA);
  EXPECT_FALSE(worker->held_owner());
}

TEST_F(Buttons, TheShortFormNeverHoldsTheWholeSource) {
  EXPECT_EQ(short_source(kA), "aaaaaaaa...");
  EXPECT_EQ(short_source("abcdef"), "abc...");
  EXPECT_EQ(short_source("a"), "...");
  EXPECT_EQ(short_source(""), "...");
}

TEST_F(Buttons, TheWorkerWantsFramesOnlyWhileSomethingIsPending) {
  build(false);
  auto wants = [&] { return worker->wants_frames(support::steady_now()); };
  EXPECT_FALSE(wants());
  ok({{"event", "move"}, {"dx", 10}, {"dy", 0}});
  EXPECT_TRUE(wants());
  frames(4);
  EXPECT_FALSE(wants()) << "the move is spent";
  ok(click("left"));
  EXPECT_TRUE(wants()) << "a second click could still count";
  clock->advance(500ms);
  EXPECT_TRUE(wants());
  clock->advance(1ns);
  EXPECT_FALSE(wants());
  ok(press("left"));
  EXPECT_TRUE(wants());
  ok(press("left", false));
  EXPECT_FALSE(wants());
  ok({{"event", "contact"}, {"active", true}, {"fingers", 2}});
  EXPECT_FALSE(wants()) << "fingers resting without velocity";
  ok({{"event", "scroll"}, {"dx", 0}, {"dy", 10}, {"dt", 0.004}});
  EXPECT_TRUE(wants());
  int n = 0;
  while (wants() && n < 100) {
    frames(1);
    ++n;
  }
  EXPECT_EQ(n, 7) << "until the fade stops";
  ok({{"event", "contact"}, {"active", false}, {"dy", 20}});
  EXPECT_TRUE(wants()) << "momentum";
}
