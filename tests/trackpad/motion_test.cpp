// Pointer motion on the worker, stepped by hand: the clock is a manual one and each frame
// step is called directly, so every share can be checked against the acceleration and
// spreading formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "expected_motion.h"
#include "fixtures/fake_helper.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "support/json.h"
#include "trackpad/worker.h"

using namespace trackpad;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using trackpad_test::default_gain;
using trackpad_test::kSixtieth;
using trackpad_test::spread;

// A helper that refuses every line and counts the attempts.
struct RefusingLink final : virtual_hid::HelperLink {
  int* attempts;
  explicit RefusingLink(int* a) : attempts(a) {}
  bool send_line(std::string_view) override {
    ++*attempts;
    return false;
  }
  std::optional<bool> running() override { return true; }
};

class Motion : public ::testing::Test {
 protected:
  Motion() {
    platform::sim_reset();
    platform::journal_clear();
  }
  ~Motion() override { platform::sim_reset(); }

  void build(std::unique_ptr<virtual_hid::HelperLink> helper = nullptr) {
    worker = std::make_unique<TrackpadWorker>(std::move(helper));
  }

  support::Status send(const json& event, const std::string& source = "phone-token") {
    auto e = read_trackpad_event(event);
    EXPECT_TRUE(e) << event.dump();
    return worker->enqueue(StreamTrackpadEvent{*e, source});
  }
  void move(double dx, double dy, std::optional<double> dt = std::nullopt, bool optical = false) {
    json e = {{"event", "move"}, {"dx", dx}, {"dy", dy}};
    if (dt) e["dt"] = *dt;
    if (optical) e["profile"] = "optical";
    ASSERT_TRUE(send(e));
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(worker->flush_frame());
  }
  static std::vector<json> posts() { return platform::journal_entries("cg.post"); }
  static void put_cursor(double x, double y) { platform::sim_set("cursor", {{"x", x}, {"y", y}}); }
  static void two_displays() {
    platform::sim_set("displays", {{{"id", 1}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                                   {{"id", 2}, {"x", 1920}, {"y", 0}, {"width", 1280}, {"height", 800}}});
  }

  fixtures::ScopedManualClock clock;
  fixtures::LogCapture logs;
  std::unique_ptr<TrackpadWorker> worker;
};

}  // namespace

TEST_F(Motion, AccelerationAndFrameCountFollowTheSampleInterval) {
  struct Case {
    const char* what;
    double dx, dy;
    std::optional<double> dt;
    double t;  // the interval the move is accelerated with
    int frames;
  } cases[] = {
      {"no dt: the first move uses 1/60", 10, 0, std::nullopt, kSixtieth, 4},
      {"a slow move gets little gain", 1, 0, std::nullopt, kSixtieth, 4},
      {"a fast move is capped at 2.75", 100, -40, std::nullopt, kSixtieth, 4},
      {"just outside the dead zone", 0.03, 0, std::nullopt, kSixtieth, 4},
      {"dt 0.008 spreads over 2 frames", 3, 4, 0.008, 0.008, 2},
      {"dt 1 is clamped to 0.1 and spreads over 10 frames", 5, 5, 1.0, 0.1, 10},
      {"dt 0.002 is raised to 0.004, one frame", 2, 0, 0.002, 0.004, 1},
      {"dt 0 falls back to the estimate", 10, 0, 0.0, kSixtieth, 4},
      {"dt -1 falls back to the estimate", 10, 0, -1.0, kSixtieth, 4},
  };
  for (const auto& c : cases) {
    build();
    move(c.dx, c.dy, c.dt);
    double g = default_gain(c.dx, c.dy, c.t);
    EXPECT_DOUBLE_EQ(worker->motion().move_interval, c.t) << c.what;
    EXPECT_DOUBLE_EQ(worker->motion().pending_motion.x, c.dx * g) << c.what;
    EXPECT_DOUBLE_EQ(worker->motion().pending_motion.y, c.dy * g) << c.what;
    EXPECT_EQ(worker->motion().motion_frames_left, c.frames) << c.what;
    EXPECT_TRUE(worker->motion().motion_active) << c.what;
  }
  // The figures worked out by hand for t = 1/60.
  build();
  move(10, 0);
  EXPECT_NEAR(worker->motion().pending_motion.x, 16.662, 0.001);
  build();
  move(1, 0);
  EXPECT_NEAR(worker->motion().pending_motion.x, 0.9533, 0.0001);
  build();
  move(100, 0);
  EXPECT_DOUBLE_EQ(worker->motion().pending_motion.x, 275.0);
}

TEST_F(Motion, SharesAreSpreadOverFramesAndPostedWithTheirDeltas) {
  build();
  move(10, 0);
  const auto shares = spread(10 * default_gain(10, 0, kSixtieth), 4);
  frames(5);
  auto p = posts();
  ASSERT_EQ(p.size(), 4u) << "the fifth frame has nothing left to emit";
  double x = 960;
  for (std::size_t i = 0; i < 4; ++i) {
    x += shares[i];
    EXPECT_NEAR(shares[i], 4.1655, 0.001);
    EXPECT_EQ(p[i]["type"], 5) << "mouse moved";
    EXPECT_EQ(p[i]["button"], 0);
    EXPECT_DOUBLE_EQ(p[i]["x"].get<double>(), x) << i;
    EXPECT_DOUBLE_EQ(p[i]["y"].get<double>(), 540.0);
    EXPECT_EQ(p[i]["fields"], (json{{"4", 4}, {"5", 0}})) << i;
    EXPECT_EQ(p[i]["tap"], "hid");
  }
  EXPECT_EQ(worker->motion().motion_frames_left, 0);
  EXPECT_EQ(worker->motion().pending_motion, (Point{0, 0}));
}

TEST_F(Motion, DeadZoneOnlyUpdatesTheTiming) {
  build();
  move(0.02, -0.02);
  const auto& m = worker->motion();
  EXPECT_TRUE(m.motion_active);
  EXPECT_TRUE(m.last_move_at);
  EXPECT_EQ(m.pending_motion, (Point{0, 0}));
  EXPECT_EQ(m.motion_frames_left, 0);
  clock->advance(10ms);
  move(-0.024, 0.0249);
  EXPECT_DOUBLE_EQ(worker->motion().move_interval, kSixtieth + 0.65 * (0.01 - kSixtieth));
  frames(3);
  EXPECT_TRUE(posts().empty());
}

TEST_F(Motion, MeasuredIntervalMovesTowardsTheGapsBetweenMoves) {
  build();
  auto interval = [&] { return worker->motion().move_interval; };
  auto toward = [](double i, double elapsed) {
    return std::clamp(i + 0.65 * (elapsed - i), 0.008333333333333333, 0.1);
  };
  move(1, 0);  // the first move has nothing to measure against
  EXPECT_DOUBLE_EQ(interval(), kSixtieth);

  clock->advance(10ms);
  move(1, 0);
  const double after_10ms = toward(kSixtieth, 0.010);
  EXPECT_DOUBLE_EQ(interval(), after_10ms);

  clock->advance(3ms);  // below 6 ms: not a sample gap
  move(1, 0);
  EXPECT_DOUBLE_EQ(interval(), after_10ms);
  clock->advance(150ms);  // above 0.1 s: a pause, not a sample gap
  move(1, 0);
  EXPECT_DOUBLE_EQ(interval(), after_10ms);

  clock->advance(6ms);  // exactly 6 ms counts
  move(1, 0);
  const double after_6ms = toward(after_10ms, 0.006);
  EXPECT_DOUBLE_EQ(interval(), after_6ms);
  clock->advance(6ms);
  move(1, 0);
  EXPECT_DOUBLE_EQ(interval(), 0.008333333333333333) << "the estimate bottoms out at 1/120";

  clock->advance(20ms);
  move(1, 0, 0.05);
  EXPECT_DOUBLE_EQ(interval(), 0.05) << "a given dt wins over the measurement";
  clock->advance(20ms);
  move(1, 0, 0.5);
  EXPECT_DOUBLE_EQ(interval(), 0.1);
}

TEST_F(Motion, AReversalDiscardsWhatWasOwedOnThatAxisOnly) {
  build();
  move(10, 5, kSixtieth);
  const double g1 = default_gain(10, 5, kSixtieth);
  move(-1, 1, kSixtieth);
  const double g2 = default_gain(-1, 1, kSixtieth);
  EXPECT_DOUBLE_EQ(worker->motion().pending_motion.x, -1 * g2);
  EXPECT_DOUBLE_EQ(worker->motion().pending_motion.y, 5 * g1 + 1 * g2);
}

TEST_F(Motion, OpticalProfileSmoothsItsGainAndSpreadsOverAtMostThreeFrames) {
  build();
  move(1, 0, kSixtieth, true);  // 60 points/s: full speed, target 34
  EXPECT_NEAR(worker->motion().optical_gain, 22.22, 1e-12);
  EXPECT_DOUBLE_EQ(worker->motion().pending_motion.x, worker->motion().optical_gain);
  EXPECT_EQ(worker->motion().motion_frames_left, 1);

  move(0.1, 0, kSixtieth, true);  // 6 points/s: target 3, approached by 0.72 of the way
  const double lowered = 22.22 + (3 - 22.22) * 0.72;
  EXPECT_NEAR(worker->motion().optical_gain, lowered, 1e-12);
  EXPECT_NEAR(worker->motion().pending_motion.x, 22.22 + 0.1 * lowered, 1e-12);

  move(2, 0, 0.1, true);  // 20 points/s: target 3 + 31 * (8/46)^0.62, raised by 0.62 of the way
  const double target = 3 + 31 * std::pow(8.0 / 46, 0.62);
  EXPECT_NEAR(worker->motion().optical_gain, lowered + (target - lowered) * 0.62, 1e-12);
  EXPECT_EQ(worker->motion().motion_frames_left, 3) << "round(0.1 * 0.2 / 0.004) = 5, at most 3";

  ASSERT_TRUE(send({{"event", "reset"}}));
  EXPECT_EQ(worker->motion().optical_gain, 3.0);
}

TEST_F(Motion, FrameCountKeepsTheLargerAndTinySharesAreNotEmitted) {
  build();
  move(0.03, 0, 0.1);  // 10 frames of about 0.0028
  move(0.03, 0, 0.004);
  EXPECT_EQ(worker->motion().motion_frames_left, 10);
  frames(12);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(worker->motion().pending_motion, (Point{0, 0}));
}

TEST_F(Motion, ThePointerStaysOnScreen) {
  struct Case {
    const char* what;
    bool two_displays_at_start;
    bool two_displays_later;
    Point cursor;
    bool clamped;  // the pointer stays at x = 1919
  } cases[] = {
      {"right edge of the only display", false, false, {1919, 500}, true},
      {"onto an adjacent display", true, true, {1918, 500}, false},
      {"a display added since the list was read", false, true, {1919, 500}, false},
  };
  for (const auto& c : cases) {
    platform::sim_reset();
    platform::journal_clear();
    if (c.two_displays_at_start) two_displays();
    build();
    if (c.two_displays_later) two_displays();
    put_cursor(c.cursor.x, c.cursor.y);
    move(10, 0);
    frames(4);
    auto p = posts();
    ASSERT_EQ(p.size(), 4u) << c.what;
    const auto shares = spread(10 * default_gain(10, 0, kSixtieth), 4);
    double x = c.cursor.x;
    for (std::size_t i = 0; i < 4; ++i) {
      x = c.clamped ? 1919 : x + shares[i];
      EXPECT_DOUBLE_EQ(p[i]["x"].get<double>(), x) << c.what << " " << i;
      EXPECT_EQ(p[i]["fields"]["4"], 4) << "the delta is the share, clamped or not";
    }
    EXPECT_EQ(worker->native().display_rects.size(), c.two_displays_later ? 2u : 1u) << c.what;
  }
}

TEST_F(Motion, APointerOutsideEveryCachedDisplayRereadsTheList) {
  build();
  ASSERT_EQ(worker->native().display_rects.size(), 1u);
  two_displays();
  put_cursor(2500, 400);  // on the display the cache does not know yet
  move(0, 10);
  frames(1);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(worker->native().display_rects.size(), 2u);
  EXPECT_DOUBLE_EQ(posts()[0]["x"].get<double>(), 2500.0);
  EXPECT_GT(posts()[0]["y"].get<double>(), 404.0);
}

TEST_F(Motion, AnUnreadableDisplayListLeavesMovesUnbounded) {
  platform::sim_fail("cg.display_list", "display list refused");
  build();
  EXPECT_TRUE(worker->native().display_rects.empty());
  put_cursor(1919, 500);
  move(10, 0);
  frames(1);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_GT(posts()[0]["x"].get<double>(), 1923.0);
}

TEST(EventDelta, RoundsAndNeverLosesTheDirectionOfASmallMove) {
  struct Case {
    double v;
    std::int64_t expected;
  } cases[] = {
      {0.3, 1},   {-0.3, -1},          {0.0, 0},          {-0.0, 0},
      {1e-17, 0}, {2.220446049250313e-16, 1},             {2.5, 3},
      {-2.5, -3}, {4.1655, 4},         {1e12, 2147483647}, {-1e12, -2147483648},
  };
  for (const auto& c : cases) EXPECT_EQ(event_delta(c.v), c.expected) << c.v;
}

TEST(MoveLine, IsCompactWithShortestRoundTripNumbers) {
  EXPECT_EQ(move_line(4.25, -0.5), R"({"dx":4.25,"dy":-0.5,"type":"move"})");
  EXPECT_EQ(move_line(0.1, 3), R"({"dx":0.1,"dy":3,"type":"move"})");
  const double odd = 16.662053456 / 3;
  auto parsed = json::parse(move_line(odd, -1e-7));
  EXPECT_EQ(parsed["dx"].get<double>(), odd);
  EXPECT_EQ(parsed["dy"].get<double>(), -1e-7);
  EXPECT_EQ(parsed["type"], "move");
}

TEST_F(Motion, TheHelperGetsOneMoveLinePerShare) {
  fixtures::FakeHelper fake("ready");
  build(virtual_hid::VirtualHidProcess::start(std::nullopt));
  ASSERT_TRUE(worker->has_helper());
  move(10, 0);
  move(0, -3, kSixtieth);
  frames(6);
  // Both moves are pending before the first frame, so they share its four frames.
  const double g1 = default_gain(10, 0, kSixtieth);
  const double g2 = default_gain(0, -3, kSixtieth);
  const auto xs = spread(10 * g1, 4);
  const auto ys = spread(-3 * g2, 4);
  auto lines = fake.wait_for_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], move_line(xs[i], ys[i])) << i;
  EXPECT_TRUE(posts().empty()) << "nothing falls through while the helper takes the lines";
}

TEST_F(Motion, AHelperThatRefusesLinesFallsThroughToSystemEvents) {
  int attempts = 0;
  build(std::make_unique<RefusingLink>(&attempts));
  move(10, 0);
  frames(4);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(posts().size(), 4u);
}

TEST_F(Motion, AHelperThatExitedFallsThroughToSystemEvents) {
  fixtures::FakeHelper fake("exit");
  build(virtual_hid::VirtualHidProcess::start(std::nullopt));
  ASSERT_TRUE(worker->has_helper());
  ASSERT_EQ(fake.starts().size(), 1u);
  ASSERT_TRUE(fixtures::wait_process_ended(fake.starts()[0].first));
  move(10, 0);
  frames(4);
  EXPECT_EQ(posts().size(), 4u);
  EXPECT_TRUE(fixtures::process_gone(fake.starts()[0].first)) << "asking whether it exited reaps it";
}

TEST_F(Motion, TheFallbackInjectorCarriesFractionsSoSlowMotionArrives) {
  platform::sim_fail("cg.event_source_create", "no event source");
  build();
  move(3, 0, 0.04);  // ten shares of about 0.29 points
  frames(10);
  const double total = 3 * default_gain(3, 0, 0.04);
  auto moves = platform::journal_entries("inputsim.move");
  int sum = 0;
  for (const auto& m : moves) {
    EXPECT_LE(std::abs(m["dx"].get<int>()), 1);
    EXPECT_EQ(m["dy"], 0);
    sum += m["dx"].get<int>();
  }
  EXPECT_EQ(sum, static_cast<int>(std::round(total)));
  EXPECT_EQ(moves.size(), 3u);
  EXPECT_TRUE(posts().empty());
}

TEST_F(Motion, EachFailingSystemEventStepFallsThroughToTheInjector) {
  for (const char* api : {"cg.event_create", "cg.mouse_event_create"}) {
    platform::sim_reset();
    platform::journal_clear();
    build();
    platform::sim_fail(api, "refused");
    move(10, 0);
    frames(4);
    EXPECT_TRUE(posts().empty()) << api;
    auto moves = platform::journal_entries("inputsim.move");
    int sum = 0;
    for (const auto& m : moves) sum += m["dx"].get<int>();
    EXPECT_EQ(sum, 17) << api;  // 16.66 points in whole steps
  }
}

TEST_F(Motion, WithoutAnyInjectorTheFrameFailsAndTheNextOneTriesAgain) {
  platform::sim_fail("cg.event_source_create", "no event source");
  platform::sim_set("permissions", {{"accessibility", false}});
  build();
  move(10, 0);
  auto r = worker->flush_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trackpad unavailable: the accessibility permission is not granted");
  EXPECT_TRUE(platform::journal_entries("inputsim.permission_prompt").empty()) << "no prompt is shown";

  platform::sim_set("permissions", {{"accessibility", true}});
  ASSERT_TRUE(worker->flush_frame());
  EXPECT_EQ(platform::journal_entries("inputsim.move").size(), 1u);

  platform::sim_fail("inputsim.move", "event tap disabled", 1);
  r = worker->flush_frame();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "move failed: event tap disabled; fallback failed");
}

TEST_F(Motion, MotionThatIsNotFiniteIsDropped) {
  build();
  move(1e308, 0, kSixtieth);
  EXPECT_EQ(worker->motion().pending_motion, (Point{0, 0}));
  EXPECT_EQ(worker->motion().motion_frames_left, 0);
  move(6e307, 0, kSixtieth);  // 2.75 times that is still finite
  const double first = worker->motion().pending_motion.x;
  EXPECT_DOUBLE_EQ(first, 6e307 * 2.75);
  move(6e307, 0, kSixtieth);  // but the sum is not
  EXPECT_EQ(worker->motion().pending_motion.x, first);
  frames(4);
  for (const auto& p : posts()) EXPECT_TRUE(std::isfinite(p["x"].get<double>()));
}

TEST_F(Motion, AResetDiscardsPendingMotionAndTheSourcesWindow) {
  build();
  ASSERT_TRUE(send({{"event", "move"}, {"dx", 10}, {"dy", 0}, {"seq", 40}}, "a"));
  ASSERT_TRUE(send({{"event", "move"}, {"dx", 1}, {"dy", 0}, {"seq", 40}}, "b"));
  frames(1);
  ASSERT_EQ(posts().size(), 1u);
  ASSERT_TRUE(send({{"event", "reset"}}, "a"));
  const auto& m = worker->motion();
  EXPECT_FALSE(m.motion_active);
  EXPECT_EQ(m.pending_motion, (Point{0, 0}));
  EXPECT_EQ(m.motion_frames_left, 0);
  EXPECT_EQ(m.move_interval, kSixtieth);
  EXPECT_FALSE(m.last_move_at);
  frames(3);
  EXPECT_EQ(posts().size(), 1u) << "the rest of the move was discarded";
  EXPECT_FALSE(worker->sequence_windows().find("a"));
  ASSERT_TRUE(worker->sequence_windows().find("b"));
  ASSERT_TRUE(send({{"event", "move"}, {"dx", 10}, {"dy", 0}, {"seq", 1}}, "a"));
  EXPECT_GT(worker->motion().pending_motion.x, 0) << "numbering starts again after a reset";
}

TEST_F(Motion, FilteredEventsSayNothing) {
  build();
  ASSERT_TRUE(send({{"event", "move"}, {"dx", 1}, {"dy", 0}, {"seq", 9}}));
  EXPECT_TRUE(send({{"event", "move"}, {"dx", 1}, {"dy", 0}, {"seq", 8}})) << "dropped silently";
  EXPECT_TRUE(send({{"event", "button"}, {"button", "left"}, {"active", true}, {"seq", 8}})) << "dropped silently";
}
