// Two-finger scrolling stepped frame by frame: the smoothed velocity, the hold while the
// fingers rest, the fade, momentum after a release, the per-output limits and each road the
// whole pixels take. The figures are the worked examples of the scroll model.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>

#include "stepped_worker.h"

using namespace trackpad;
using namespace trackpad_test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

json contact(bool active, std::optional<int> fingers = 2, double dx = 0, double dy = 0) {
  json e = {{"event", "contact"}, {"active", active}, {"dx", dx}, {"dy", dy}};
  if (fingers) e["fingers"] = *fingers;
  return e;
}
json sample(double dx, double dy, std::optional<double> dt = 0.004) {
  json e = {{"event", "scroll"}, {"dx", dx}, {"dy", dy}};
  if (dt) e["dt"] = *dt;
  return e;
}
std::string line(int dx, int dy) { return scroll_line(dx, dy); }

class Scroll : public SteppedWorker {
 protected:
  // Frame steps until the scroll state is idle again (at most `limit`); answers how many ran.
  int run_until_idle(int limit = 10000) {
    int n = 0;
    while (n < limit && (worker->scroll().momentum || worker->scroll().scroll_velocity != Point{0, 0})) {
      EXPECT_TRUE(worker->flush_frame());
      ++n;
    }
    return n;
  }
  // The dy of every helper scroll line.
  std::vector<int> dys() const {
    std::vector<int> out;
    for (const auto& l : *lines) {
      auto j = json::parse(l);
      if (j["type"] == "scroll") out.push_back(j["dy"].get<int>());
    }
    return out;
  }
};

}  // namespace

TEST(ScrollShape, BoostsLargerMotionsProgressively) {
  EXPECT_EQ(scroll_shape(0.0099), 0);
  EXPECT_EQ(scroll_shape(-0.0099), 0);
  EXPECT_NEAR(scroll_shape(34), 45.56, 1e-9);
  EXPECT_NEAR(scroll_shape(-24), -30.35, 0.005);
  EXPECT_NEAR(scroll_shape(0.01), 0.01 * (1 + 0.34 * std::pow(0.01 / 34, 0.72)), 1e-15);
  EXPECT_EQ(line(0, -37), R"({"dx":0,"dy":-37,"type":"scroll"})");
  EXPECT_EQ(line(-120, 120), R"({"dx":-120,"dy":120,"type":"scroll"})");
}

TEST_F(Scroll, ARestingSampleGivesThreeOutputsAndKeepsTheContact) {
  build(true);
  ok(contact(true));
  ok(sample(0, 10));
  EXPECT_EQ(worker->scroll().scroll_input_frames, 1);
  frames(1);
  EXPECT_NEAR(worker->scroll().scroll_velocity.y, -24.89, 0.005);
  EXPECT_EQ(worker->scroll().scroll_hold_frames, 0) << "the hold is used up";
  EXPECT_TRUE(lines->empty()) << "output on every second step only";
  frames(1);
  EXPECT_NEAR(worker->scroll().scroll_velocity.y, -11.95, 0.005);
  ASSERT_EQ(*lines, std::vector<std::string>{line(0, -37)});
  EXPECT_NEAR(worker->scroll().scroll_remainder.y, 0.16, 0.01);
  const int steps = run_until_idle();
  frames(20);
  EXPECT_EQ(*lines, (std::vector<std::string>{line(0, -37), line(0, -8), line(0, -2)}));
  EXPECT_EQ(steps, 5);
  EXPECT_TRUE(worker->scroll().scroll_contact) << "the fingers still rest";
  EXPECT_FALSE(worker->scroll().momentum);
  EXPECT_EQ(worker->scroll().scroll_velocity, (Point{0, 0}));
}

TEST_F(Scroll, AFastReleaseGlidesOnWithDecayingMomentum) {
  build(true);
  ok(contact(true));
  ok(contact(false, 1, 0, 20));
  ASSERT_TRUE(worker->scroll().momentum);
  EXPECT_FALSE(worker->scroll().scroll_contact);
  EXPECT_NEAR(worker->scroll().scroll_velocity.y, -33.32, 0.005);
  EXPECT_EQ(worker->scroll().scroll_velocity.x, 0);
  const int steps = run_until_idle();
  auto out = dys();
  ASSERT_EQ(out.size(), 156u);
  EXPECT_EQ(out.front(), -66);
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0), -3611);
  EXPECT_EQ(steps, 314) << "outputs on steps 2 to 312 (1.24 s apart), the stop on 314";
  // Everything back at rest, the direction kept.
  EXPECT_FALSE(worker->scroll().momentum);
  EXPECT_EQ(worker->scroll().momentum_frames, 0);
  EXPECT_EQ(worker->scroll().scroll_remainder, (Point{0, 0}));
  EXPECT_EQ(worker->scroll().scroll_direction, kNatural);
  EXPECT_FALSE(worker->wants_frames(support::steady_now()));
}

TEST_F(Scroll, ReleasesBelowTheThresholdsLaunchNothing) {
  struct Case {
    const char* what;
    double vx, vy;
  } cases[] = {
      {"below 0.01 on both axes", 0, 0.005},
      {"launch speed below 0.14", 0.03, 0},
  };
  for (const auto& c : cases) {
    build(true);
    ok(contact(true));
    ok(contact(false, 1, c.vx, c.vy));
    EXPECT_FALSE(worker->scroll().momentum) << c.what;
    EXPECT_FALSE(worker->scroll().scroll_contact) << c.what;
    EXPECT_EQ(worker->scroll().scroll_velocity, (Point{0, 0})) << c.what;
  }
  // The end of a one-finger contact launches nothing and stops pointer output.
  build(true);
  ok(contact(true, 1));
  ok({{"event", "move"}, {"dx", 10}, {"dy", 0}});
  ok(contact(false, std::nullopt, 0, 50));
  EXPECT_FALSE(worker->scroll().momentum);
  EXPECT_FALSE(worker->motion().motion_active);
  frames(10);
  EXPECT_TRUE(lines->empty()) << "the move not yet emitted was dropped";
}

TEST_F(Scroll, TheVelocityHoldsEightFramesThenFades) {
  build(true);
  ok(contact(true));
  ok(sample(0, -40, 0.05));  // 0.05 s is clamped to 1/30 s: 8 frames
  EXPECT_EQ(worker->scroll().scroll_input_frames, 8);
  frames(1);
  const double held = worker->scroll().scroll_velocity.y;
  EXPECT_NEAR(held, 0.82 * scroll_shape(96) / 8, 1e-12);
  for (int i = 2; i <= 8; ++i) {
    frames(1);
    EXPECT_EQ(worker->scroll().scroll_velocity.y, held) << "frame " << i;
  }
  frames(1);
  EXPECT_DOUBLE_EQ(worker->scroll().scroll_velocity.y, held * 0.48);
  run_until_idle();
  EXPECT_TRUE(worker->scroll().scroll_contact);
}

TEST_F(Scroll, VelocityAndOutputAreClampedAndTheExcessDropped) {
  build(true);
  ok(contact(true));
  ok(sample(-500, -500, 0.008));  // two frames: the velocity holds for both
  frames(1);
  EXPECT_EQ(worker->scroll().scroll_velocity, (Point{-160, 160}));
  frames(1);
  // 320 pixels owed on each axis: 120 go out, the other 200 are dropped, not carried.
  ASSERT_EQ(*lines, std::vector<std::string>{line(-120, 120)});
  EXPECT_EQ(worker->scroll().scroll_remainder, (Point{0, 0}));
}

TEST_F(Scroll, CountersSaturate) {
  build(true);
  ok(contact(true));
  for (int i = 0; i < 40; ++i) ok(sample(0, 0.001, 0.05));
  EXPECT_EQ(worker->scroll().scroll_input_frames, 255);
}

TEST_F(Scroll, ANaturalFlagFlipsBothAxesAfterFlushingWithTheOldDirection) {
  build(true);
  ok(contact(true));
  ok(sample(4, 10));
  ok({{"event", "scroll"}, {"dx", 4}, {"dy", 10}, {"dt", 0.004}, {"natural", false}});
  // The first sample went through the step with the natural direction...
  EXPECT_NEAR(worker->scroll().scroll_velocity.x, 0.82 * scroll_shape(9.6), 1e-12);
  EXPECT_NEAR(worker->scroll().scroll_velocity.y, 0.82 * scroll_shape(-24), 1e-12);
  EXPECT_EQ(worker->scroll().scroll_direction, kNotNatural);
  EXPECT_EQ(worker->scroll().scroll_input, (Point{4, 10}));
  // ...the second turns both axes round.
  frames(1);
  EXPECT_LT(worker->scroll().scroll_velocity.x, 0);
  EXPECT_GT(worker->scroll().scroll_velocity.y, 0);
  // The direction survives resets.
  ok({{"event", "reset"}});
  EXPECT_EQ(worker->scroll().scroll_direction, kNotNatural);
}

TEST_F(Scroll, InputBelowAHundredthIsNoNewInput) {
  build(true);
  ok(contact(true));
  ok(sample(0, 10));
  frames(1);
  const double v = worker->scroll().scroll_velocity.y;
  // Samples that sum to less than 0.01 on both axes: a resting step (the hold is used up), and
  // their frames stay counted for the next real input.
  ok(sample(0, 0.004));
  ok(sample(0, 0.005));
  frames(1);
  EXPECT_DOUBLE_EQ(worker->scroll().scroll_velocity.y, v * 0.48);
  EXPECT_EQ(worker->scroll().scroll_input, (Point{0, 0}));
  EXPECT_EQ(worker->scroll().scroll_input_frames, 2);
  ok(sample(0, 0.012));
  frames(1);
  const double target = scroll_shape(-2.4 * 0.012) / 3;
  EXPECT_DOUBLE_EQ(worker->scroll().scroll_velocity.y, v * 0.48 + (target - v * 0.48) * 0.82);
  EXPECT_EQ(worker->scroll().scroll_hold_frames, 2) << "held for the 3 frames the samples covered, one used";
}

TEST_F(Scroll, ASampleOrTwoFingersDuringMomentumStopIt) {
  for (bool by_sample : {true, false}) {
    build(true);
    ok(contact(true));
    ok(contact(false, 1, 0, 20));
    frames(7);
    ASSERT_TRUE(worker->scroll().momentum);
    const auto before = lines->size();
    if (by_sample)
      ok(sample(0, 1));
    else
      ok(contact(true, 2));
    EXPECT_FALSE(worker->scroll().momentum);
    EXPECT_TRUE(worker->scroll().scroll_contact);
    EXPECT_EQ(worker->scroll().scroll_velocity, (Point{0, 0}));
    EXPECT_EQ(worker->scroll().scroll_remainder, (Point{0, 0}));
    if (!by_sample) {
      frames(4);
      EXPECT_EQ(lines->size(), before) << "fingers resting after a stopped glide scroll nothing";
    }
  }
}

TEST_F(Scroll, MovesEndAContactButNotMomentum) {
  // During a contact: the pending sample is flushed first, then the contact ends, no momentum.
  build(true);
  ok(contact(true));
  ok(sample(0, 10));
  ok({{"event", "move"}, {"dx", 1}, {"dy", 0}});
  EXPECT_FALSE(worker->scroll().scroll_contact);
  EXPECT_FALSE(worker->scroll().momentum);
  EXPECT_EQ(worker->scroll().scroll_velocity, (Point{0, 0}));
  EXPECT_TRUE(worker->motion().motion_active);

  // During momentum: the glide goes on beside the pointer motion.
  build(true);
  ok(contact(true));
  ok(contact(false, 1, 0, 20));
  frames(3);
  const double v = worker->scroll().scroll_velocity.y;
  ok({{"event", "move"}, {"dx", 10}, {"dy", 0}});
  EXPECT_TRUE(worker->scroll().momentum);
  EXPECT_EQ(worker->scroll().scroll_velocity.y, v);
  lines->clear();
  frames(4);
  int moves = 0, scrolls = 0;
  for (const auto& l : *lines) (json::parse(l)["type"] == "move" ? moves : scrolls)++;
  EXPECT_EQ(moves, 4);
  EXPECT_EQ(scrolls, 2);
  // A click during momentum does not stop it either.
  ok({{"event", "click"}, {"button", "left"}});
  EXPECT_TRUE(worker->scroll().momentum);
}

TEST_F(Scroll, WithoutTheHelperScrollsArePostedAsContinuousPixelEvents) {
  build(false);
  ok(contact(true));
  ok(sample(-3, 10));
  frames(2);
  auto p = posts();
  ASSERT_EQ(p.size(), 1u);
  const int sx = static_cast<int>(std::round(0.82 * scroll_shape(-7.2) * 1.48));
  EXPECT_EQ(p[0]["type"], 22);
  EXPECT_EQ(p[0]["units"], "pixel");
  EXPECT_EQ(p[0]["wheels"], (json{-37, sx})) << "wheel 1 vertical, wheel 2 horizontal";
  EXPECT_EQ(p[0]["fields"], (json{{"88", 1}, {"96", -37}, {"97", sx}}));
  EXPECT_EQ(p[0]["tap"], "hid");
}

TEST_F(Scroll, AHelperThatRefusesFallsThroughToSystemEvents) {
  build(true);
  *helper_accepts = false;
  ok(contact(true));
  ok(sample(0, 10));
  frames(2);
  EXPECT_EQ(*lines, std::vector<std::string>{line(0, -37)}) << "the helper was asked first";
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0]["wheels"], (json{-37, 0}));
}

TEST_F(Scroll, TheFallbackScrollsHorizontallyFirstAndStopsAtAFailure) {
  struct Case {
    const char* what;
    const char* failing;  // the injected failure, by api
    unsigned after;       // calls that pass before it fires
    double dx;
    std::string error;
    std::vector<std::string> axes;  // what the injector scrolled, in order
  } cases[] = {
      {"both axes, horizontal first", nullptr, 0, -3, "", {"horizontal", "vertical"}},
      {"no horizontal step", nullptr, 0, 0, "", {"vertical"}},
      {"horizontal fails", "inputsim.scroll", 0, -3, "horizontal scroll failed: no scrolling today", {}},
      {"vertical fails", "inputsim.scroll", 1, -3, "vertical scroll failed: no scrolling today", {"horizontal"}},
      {"no injector", "inputsim.create", 0, -3, "trackpad unavailable: no scrolling today", {}},
  };
  for (const auto& c : cases) {
    build(false);
    platform::sim_fail("cg.scroll_event_create", "cannot make scroll events");
    if (c.failing) platform::sim_fail(c.failing, "no scrolling today", 0, c.after);
    platform::journal_clear();
    ok(contact(true));
    ok(sample(c.dx, 10));
    ASSERT_TRUE(worker->flush_frame()) << c.what;
    auto result = worker->flush_frame();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what;
    } else {
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    std::vector<std::string> axes;
    for (const auto& e : platform::journal_entries("inputsim.scroll")) {
      axes.push_back(e["axis"]);
      if (e["axis"] == "vertical") {
        EXPECT_EQ(e["steps"], -37) << c.what;
      }
    }
    EXPECT_EQ(axes, c.axes) << c.what;
    EXPECT_TRUE(posts().empty()) << c.what;
    platform::sim_clear_failures();
  }
}

TEST_F(Scroll, AnOutputThatFailsIsNotOwedAgain) {
  platform::sim_fail("cg.event_source_create", "no source");
  build(false);
  platform::sim_fail("inputsim.scroll", "refused", 1);
  ok(contact(true));
  ok(sample(0, 10));
  frames(1);
  EXPECT_FALSE(worker->flush_frame());
  EXPECT_EQ(worker->scroll().scroll_accumulator, (Point{0, 0})) << "the failed output's pixels are gone";
  run_until_idle();
  std::vector<int> steps;
  for (const auto& e : platform::journal_entries("inputsim.scroll")) steps.push_back(e["steps"]);
  EXPECT_EQ(steps, (std::vector<int>{-8, -2}));
}
