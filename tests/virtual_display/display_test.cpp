// Virtual displays in the simulated system: creation, modes, placement, mode switches, touch
// and scroll, and the session table.
#include <gtest/gtest.h>

#include "fixtures/common.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "virtual_display/display_manager.h"
#include "virtual_display/virtual_display.h"

namespace {

using namespace virtual_display;
using nlohmann::json;

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  void TearDown() override { platform::sim_reset(); }

  static VirtualDisplayConfig ipad() {
    VirtualDisplayConfig c;
    c.width = 2388;
    c.height = 1668;
    c.scale_factor = 2;
    return c;
  }
  static std::vector<json> posts() { return platform::journal_entries("cg.post"); }

  fixtures::LogCapture logs;
};

TEST_F(DisplayTest, ATabletDisplayGetsHalfAndFullModesWithHiDpi) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  auto created = platform::journal_entries("cg.virtual_display_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["name"], "Orbalune Second Screen");
  EXPECT_EQ(created[0]["maxPixelsWide"], 2880);
  EXPECT_EQ(created[0]["vendorId"], 0x5142);
  EXPECT_EQ(created[0]["productId"], 0x4F53);
  EXPECT_NEAR(created[0]["widthMm"].get<double>(), 2388 / 264.0 * 25.4, 1e-9);
  EXPECT_EQ(created[0]["serialNum"].get<std::uint32_t>() >> 16, 0x4F4Cu);
  auto applied = platform::journal_entries("cg.virtual_display_apply");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["hiDPI"], true);
  EXPECT_EQ(applied[0]["modes"], json::parse("[[1194,834,60.0],[2388,1668,60.0]]"));
  // The chosen mode: full pixels at the half size in points.
  auto mode = platform::journal_entries("cg.configure_mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0]["width"], 1194);
  EXPECT_EQ(mode[0]["pixelWidth"], 2388);
  const DisplayState s = manager.state();
  EXPECT_TRUE(s.is_active);
  ASSERT_TRUE(s.display_id.has_value());
  EXPECT_NE(*s.display_id, kPlaceholderDisplayId);
  EXPECT_EQ(s.logical_width, 1194u);
  EXPECT_EQ(s.logical_height, 834u);
  EXPECT_EQ(s.origin_x, (1920 - 1194) / 2);  // centred below the main display
  EXPECT_EQ(s.origin_y, 1080);
  EXPECT_EQ(s.display_mode, "extended");
  EXPECT_EQ(s.orientation, "landscape");
  auto bounds = platform::cg::display_bounds(*s.display_id);
  EXPECT_EQ(*bounds, (platform::cg::Rect{363, 1080, 1194, 834}));
  auto warps = platform::journal_entries("cg.warp");
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(warps[0]["x"], 363 + 597);
  EXPECT_EQ(warps[0]["y"], 1080 + 417);
  manager.stop();
  EXPECT_EQ(platform::journal_entries("cg.virtual_display_release").size(), 1u);
  EXPECT_FALSE(platform::cg::display_bounds(*s.display_id)->width > 0);
  EXPECT_EQ(to_json(manager.state())["displayId"], nullptr);
}

TEST_F(DisplayTest, PlansForScalesAndLogicalSizes) {
  struct Case {
    double scale;
    std::optional<std::uint32_t> logical_width;
    bool hidpi;
    std::vector<std::uint32_t> mode_widths;
    double mm_width;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, false, {1024}, 1024 / 160.0 * 25.4},        // 0 acts as 1, 160 ppi
      {-3, std::nullopt, false, {1024}, 1024 / 160.0 * 25.4},
      {3, std::nullopt, true, {512, 1024, 341}, 1024 / 460.0 * 25.4},  // a third, logical mode
      {2, 512u, true, {512, 1024}, 1024 / 264.0 * 25.4},            // logical = half: no third
      {2, 1024u, true, {512, 1024}, 1024 / 264.0 * 25.4},           // logical = full: no third
      {1.5, std::nullopt, true, {512, 1024, 683}, 1024 / 264.0 * 25.4},
  };
  for (const auto& c : cases) {
    VirtualDisplayConfig config;
    config.width = 1024;
    config.height = 768;
    config.scale_factor = c.scale;
    config.logical_width = c.logical_width;
    const DisplayPlan plan = plan_display(config, 1);
    EXPECT_EQ(plan.hidpi, c.hidpi) << c.scale;
    std::vector<std::uint32_t> widths;
    for (const auto& m : plan.modes) widths.push_back(m.width);
    EXPECT_EQ(widths, c.mode_widths) << c.scale;
    EXPECT_NEAR(plan.descriptor.width_mm, c.mm_width, 1e-9) << c.scale;
  }
  VirtualDisplayManager manager;
  VirtualDisplayConfig zero = ipad();
  zero.scale_factor = 0;
  ASSERT_TRUE(manager.start(zero));
  EXPECT_EQ(manager.state().scale_factor, 1.0);
  EXPECT_EQ(manager.state().logical_width, 2388u);
}

TEST_F(DisplayTest, SerialNumbersFollowEachOther) {
  VirtualDisplayManager a, b;
  EXPECT_EQ(b.serial() - a.serial(), 1u);
  EXPECT_EQ(a.serial() >> 16, 0x4F4Cu);
}

TEST_F(DisplayTest, ModeChoiceByPixelsThenPointsThenOrder) {
  using platform::cg::DisplayMode;
  const std::vector<DisplayMode> modes = {{1194, 834, 1194, 834, 60}, {1194, 834, 2388, 1668, 60}, {2388, 1668, 2388, 1668, 60}};
  EXPECT_EQ(*choose_mode(modes, {2388, 1668}, {1194, 834}), modes[1]);
  EXPECT_EQ(*choose_mode(modes, {2388, 1668}, {2388, 1668}), modes[2]);
  EXPECT_EQ(*choose_mode(modes, {1000, 800}, {0, 0}), modes[0]);
  EXPECT_FALSE(choose_mode({}, {1, 1}, {1, 1}).has_value());
}

TEST_F(DisplayTest, EveryCreationFailureFallsBackToThePlaceholder) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string reason;
    VirtualDisplayConfig config;
  };
  VirtualDisplayConfig huge = ipad();
  huge.width = 9000;
  const std::vector<Case> cases = {
      {"classes", [] { platform::sim_set("virtualDisplayClasses", false); }, "CGVirtualDisplay private classes not available", ipad()},
      {"create", [] { platform::sim_fail("cg.virtual_display_create", "no"); }, "Failed to instantiate CGVirtualDisplay", ipad()},
      {"apply", [] { platform::sim_fail("cg.virtual_display_apply", "no"); }, "applySettings returned false for CGVirtualDisplay", ipad()},
      {"id", [] { platform::sim_fail("cg.virtual_display_id", "no"); }, "CGVirtualDisplay did not assign a valid displayID", ipad()},
      {"absurd size", [] {}, "Failed to instantiate CGVirtualDisplay", huge},
  };
  for (const auto& c : cases) {
    platform::sim_reset();
    platform::journal_clear();
    c.arrange();
    VirtualDisplayManager manager;
    ASSERT_TRUE(manager.start(c.config)) << c.what;
    EXPECT_EQ(manager.state().display_id, kPlaceholderDisplayId) << c.what;
    EXPECT_TRUE(manager.state().is_active) << c.what;
    EXPECT_TRUE(logs.contains("[Orbalune] Virtual display creation failed, falling back to mock: " + c.reason)) << c.what;
    // Nothing created is left behind, and the pointer stays.
    EXPECT_EQ(*platform::cg::active_display_count(), 1u) << c.what;
    EXPECT_TRUE(platform::journal_entries("cg.warp").empty()) << c.what;
  }
}

TEST_F(DisplayTest, ThePlaceholderOnlyChangesItsModeName) {
  platform::sim_set("virtualDisplayClasses", false);
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  auto mirrored = manager.set_display_mode("mirror");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->display_mode, "mirror");
  EXPECT_TRUE(platform::journal_entries("cg.begin_configuration").empty());
}

TEST_F(DisplayTest, ModeTextsAndReconfiguration) {
  VirtualDisplayManager manager;
  EXPECT_EQ(manager.set_display_mode("mirror").error(), "Second Screen session is no longer active");
  ASSERT_TRUE(manager.start(ipad()));
  const auto id = *manager.state().display_id;
  EXPECT_EQ(manager.set_display_mode("primary").error(), "Primary Second Screen mode is available on Windows only");
  EXPECT_EQ(manager.set_display_mode("sideways").error(), "Display mode must be extended, primary, or mirror");
  platform::journal_clear();
  auto mirrored = manager.set_display_mode(" MIRROR ");
  ASSERT_TRUE(mirrored);
  EXPECT_EQ(mirrored->display_mode, "mirror");
  EXPECT_EQ(platform::cg::mirror_of(id), 1u);
  auto again = manager.set_display_mode("mirror");
  ASSERT_TRUE(again);
  EXPECT_EQ(platform::journal_entries("cg.begin_configuration").size(), 1u);  // the second did nothing
  // Moving while mirrored only remembers the place; extending again restores it.
  manager.set_display_origin(-1200, 0);
  EXPECT_EQ(manager.state().origin_x, 363);
  auto extended = manager.set_display_mode("extended");
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->origin_x, -1200);
  EXPECT_EQ(platform::cg::mirror_of(id), 0u);
  EXPECT_EQ(platform::cg::display_bounds(id)->x, -1200);
}

TEST_F(DisplayTest, ConfigurationFailuresOnAModeChangeLeaveTheStateAsItWas) {
  struct Case {
    std::string api;
    std::string text;
  };
  for (const Case& c : {Case{"cg.begin_configuration", "Could not begin display configuration (1000)"},
                        Case{"cg.configure_mirror", "Could not configure display mirroring (1000)"},
                        Case{"cg.complete_configuration", "Could not apply display configuration (1000)"}}) {
    platform::sim_reset();
    VirtualDisplayManager manager;
    ASSERT_TRUE(manager.start(ipad()));
    platform::sim_fail(c.api, "no");
    auto changed = manager.set_display_mode("mirror");
    ASSERT_FALSE(changed) << c.api;
    EXPECT_EQ(changed.error(), c.text);
    EXPECT_EQ(manager.state().display_mode, "extended") << c.api;
  }
  platform::sim_reset();
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  ASSERT_TRUE(manager.set_display_mode("mirror"));
  platform::sim_fail("cg.configure_origin", "no");
  EXPECT_EQ(manager.set_display_mode("extended").error(), "Could not restore extended display position (1000)");
  EXPECT_EQ(manager.state().display_mode, "mirror");
}

TEST_F(DisplayTest, TouchesMapOntoTheDisplayWithClampedFractions) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));  // bounds (363, 1080) 1194 x 834
  struct Case {
    double x, y;
    std::pair<std::int32_t, std::int32_t> point;
  };
  for (const Case& c : {Case{1, 0.5, {363 + 1193, 1080 + 417}}, Case{1.5, 0, {363 + 1193, 1080}},
                        Case{-0.2, 1, {363, 1080 + 833}}, Case{std::nan(""), 0, {363, 1080}}}) {
    auto point = manager.handle_touch_event_ordered("move", c.x, c.y, 1, std::nullopt, std::nullopt);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(*point, c.point) << c.x << "," << c.y;
  }
  auto moved = posts();
  ASSERT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved[0]["type"], 5);  // a plain move, without pressure
  EXPECT_EQ(moved[0]["fields"], json::object());
  EXPECT_EQ(moved[0]["x"], 1556);
}

TEST_F(DisplayTest, SequencesDropOldTouchesOnly) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  struct Step {
    std::optional<std::uint64_t> seq;
    bool accepted;
  };
  std::uint64_t counted = 0;
  for (const Step& s : {Step{5, true}, Step{5, false}, Step{6, true}, Step{3, false}, Step{10, true},
                        Step{std::nullopt, true}, Step{11, true}}) {
    auto point = manager.handle_touch_event_ordered("up", 0.5, 0.5, 1, std::nullopt, s.seq);
    EXPECT_EQ(point.has_value(), s.accepted);
    counted += s.accepted;
    EXPECT_EQ(manager.state().touch_events_processed, counted);
  }
}

TEST_F(DisplayTest, PressureIsClampedAndCarriedInBothFields) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  struct Case {
    double given, stored;
  };
  for (const Case& c : {Case{2.5, 1}, Case{-1, 0}, Case{INFINITY, 1}, Case{std::nan(""), 1}, Case{0.25, 0.25}}) {
    platform::journal_clear();
    manager.handle_touch_event_ordered("down", 0.5, 0.5, c.given, std::nullopt, std::nullopt);
    EXPECT_EQ(manager.state().last_pressure, c.stored) << c.given;
    auto down = posts();
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0]["type"], 1);
    EXPECT_EQ(down[0]["fields"]["2"], c.stored);
    EXPECT_EQ(down[0]["fields"]["19"], c.stored);
  }
}

TEST_F(DisplayTest, TouchActionsAsPointerEvents) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  auto types = [] {
    std::vector<int> out;
    for (const auto& p : posts()) out.push_back(p["type"]);
    platform::journal_clear();
    return out;
  };
  platform::journal_clear();
  // A first move with a sequence number starts a drag: down, then drag.
  manager.handle_touch_event_ordered("move", 0.5, 0.5, 0.5, std::nullopt, 1);
  EXPECT_EQ(types(), (std::vector<int>{1, 6}));
  EXPECT_TRUE(manager.state().is_mouse_down);
  manager.handle_touch_event_ordered("cancel", 0.5, 0.5, 0.5, std::nullopt, 2);
  auto up = posts();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["type"], 2);
  EXPECT_EQ(up[0]["fields"]["2"], 0.0);
  EXPECT_FALSE(manager.state().is_mouse_down);
  platform::journal_clear();
  manager.handle_touch_event_ordered("move", 0.5, 0.5, 1, std::nullopt, std::nullopt);  // no sequence: a plain move
  EXPECT_EQ(types(), (std::vector<int>{5}));
  manager.handle_touch_event_ordered("click", 0.5, 0.5, 1, std::string("right"), std::nullopt);
  auto clicks = posts();
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0]["type"], 3);
  EXPECT_EQ(clicks[1]["type"], 4);
  EXPECT_EQ(clicks[0]["button"], 1);
  EXPECT_EQ(clicks[0]["fields"], json::object());
  EXPECT_FALSE(manager.state().is_mouse_down);
  platform::journal_clear();
  manager.handle_touch_event_ordered("right_click", 0.5, 0.5, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(types(), (std::vector<int>{3, 4}));
  manager.handle_touch_event_ordered("wiggle", 0.5, 0.5, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(platform::journal_entries("cg.warp").size(), 1u);  // an unknown action only warps
  EXPECT_EQ(types(), std::vector<int>{});
}

TEST_F(DisplayTest, MirroredTouchesMapOntoTheMainDisplayAndLeaveTheState) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  ASSERT_TRUE(manager.set_display_mode("mirror"));
  auto point = manager.handle_touch_event_ordered("move", 1, 1, 1, std::nullopt, std::nullopt);
  EXPECT_EQ(*point, (std::pair{1919, 1079}));
  EXPECT_EQ(manager.state().origin_x, 363);
  EXPECT_EQ(manager.state().logical_width, 1194u);
}

TEST_F(DisplayTest, PlaceholderTouchesUseTheStateAndWrapIn32Bits) {
  platform::sim_set("virtualDisplayClasses", false);
  VirtualDisplayManager manager;
  VirtualDisplayConfig c;
  c.width = 2000;
  c.height = 1000;
  c.logical_width = 1000;
  c.logical_height = 500;
  c.origin_x = 100;
  c.origin_y = 50;
  ASSERT_TRUE(manager.start(c));
  EXPECT_EQ(*manager.handle_touch_event_ordered("move", 0.5, 0.5, 1, std::nullopt, std::nullopt), (std::pair{600, 300}));
  c.origin_x = std::numeric_limits<std::int32_t>::max();
  ASSERT_TRUE(manager.start(c));
  EXPECT_EQ(manager.handle_touch_event_ordered("move", 1, 0, 1, std::nullopt, std::nullopt)->first,
            std::numeric_limits<std::int32_t>::min() + 998);
}

TEST_F(DisplayTest, ScrollsRoundHalfAwayFromZero) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  platform::journal_clear();
  manager.handle_scroll(2.5, -3.5);
  auto scroll = posts();
  ASSERT_EQ(scroll.size(), 1u);
  EXPECT_EQ(scroll[0]["wheels"], json::parse("[-4,3]"));
  EXPECT_EQ(scroll[0]["units"], "pixel");
  EXPECT_EQ(scroll[0]["fields"]["88"], 1);
  EXPECT_EQ(scroll[0]["fields"]["96"], -4);
  EXPECT_EQ(scroll[0]["fields"]["97"], 3);
  EXPECT_TRUE(platform::journal_entries("cg.warp").empty());
  EXPECT_EQ(manager.state().scroll_events_processed, 1u);
}

TEST_F(DisplayTest, StopKeepsTheCounters) {
  VirtualDisplayManager manager;
  ASSERT_TRUE(manager.start(ipad()));
  manager.handle_scroll(1, 1);
  manager.handle_touch_event_ordered("down", 0, 0, 1, std::nullopt, std::nullopt);
  manager.stop();
  auto s = to_json(manager.state());
  EXPECT_EQ(s["isActive"], false);
  EXPECT_EQ(s["displayId"], nullptr);
  EXPECT_EQ(s["isMouseDown"], false);
  EXPECT_EQ(s["touchEventsProcessed"], 1);
  EXPECT_EQ(s["scrollEventsProcessed"], 1);
  EXPECT_EQ(s.size(), 19u);
}

// ---- The session table ----

TEST(Arrangement, SidesOfTheMainDisplay) {
  platform::sim_reset();
  struct Case {
    std::string side;
    std::pair<std::int32_t, std::int32_t> origin;
  };
  for (const Case& c : {Case{"right", {1920, 123}}, Case{"left", {-1194, 123}}, Case{"above", {363, -834}},
                        Case{"below", {363, 1080}}, Case{"Left", {363, 1080}}, Case{"", {363, 1080}}})
    EXPECT_EQ(calculate_arrangement_origin(c.side, 1194, 834), c.origin) << c.side;
}

TEST(AutomaticOrigin, BelowTheLowestExtendedDisplay) {
  platform::sim_reset();
  const Placement extended{true, "extended", 0, 900, 1194, 834, std::nullopt};
  EXPECT_EQ(next_automatic_origin({extended}, 1024, 768), (std::pair{85, 1734}));
  const Placement mirror{true, "mirror", 0, 5000, 1194, 834, std::nullopt};
  const Placement inactive{false, "extended", 0, 9000, 1194, 834, std::nullopt};
  EXPECT_EQ(next_automatic_origin({mirror, inactive}, 1024, 768), calculate_arrangement_origin("below", 1024, 768));
  // The remembered place counts, not the state's origin.
  const Placement moved{true, "extended", 0, 0, 1000, 100, std::pair{-500, 2000}};
  EXPECT_EQ(next_automatic_origin({extended, moved}, 1000, 100), (std::pair{-500, 2100}));
  const Placement low{true, "extended", std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 10, 10, std::nullopt};
  EXPECT_EQ(next_automatic_origin({low}, 0, 0).second, std::numeric_limits<std::int32_t>::max());
}

class SessionsTest : public DisplayTest {
 protected:
  VirtualDisplaySessionManagerHandle sessions = make_session_manager();
};

TEST_F(SessionsTest, ANewDisplayGoesBelowTheLastOne) {
  VirtualDisplayConfig first = ipad();
  first.origin_x = 0;
  first.origin_y = 900;
  ASSERT_TRUE(sessions->start_session("a", first));
  VirtualDisplayConfig second;
  second.width = 2048;
  second.height = 1536;
  second.scale_factor = 2;
  auto state = sessions->start_session("b", second);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["originX"], 85);
  EXPECT_EQ((*state)["originY"], 1734);
  VirtualDisplayConfig only_x = second;
  only_x.origin_x = -7;
  state = sessions->start_session("c", only_x);
  EXPECT_EQ((*state)["originX"], -7);
  EXPECT_EQ((*state)["originY"], 1734 + 768);
}

TEST_F(SessionsTest, FiveDisplaysAtMostAndARestartDoesNotCount) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sessions->start_session("t" + std::to_string(i), ipad()));
  auto sixth = sessions->start_session("t5", ipad());
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "Orbalune supports up to 5 simultaneous USB displays");
  EXPECT_EQ(sessions->active_count(), 5u);
  EXPECT_TRUE(sessions->start_session("t2", ipad()));  // replaces its own display
  EXPECT_EQ(sessions->active_count(), 5u);
  EXPECT_EQ(platform::journal_entries("cg.virtual_display_release").size(), 1u);
  EXPECT_EQ(sessions->start_session("  ", ipad()).error(), "Second screen session requires a USB device token");
  sessions->stop_all();
  EXPECT_EQ(sessions->active_count(), 0u);
  EXPECT_EQ(platform::journal_entries("cg.virtual_display_release").size(), 6u);
}

TEST_F(SessionsTest, ListedByOriginThenToken) {
  VirtualDisplayConfig at_zero = ipad();
  at_zero.origin_x = 0;
  at_zero.origin_y = 0;
  VirtualDisplayConfig left = at_zero;
  left.origin_x = -1200;
  ASSERT_TRUE(sessions->start_session("a", at_zero));
  ASSERT_TRUE(sessions->start_session("z", left));
  ASSERT_TRUE(sessions->start_session("b", at_zero));
  std::vector<std::string> order;
  for (const auto& [token, state] : sessions->states()) order.push_back(token);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b"}));
}

TEST_F(SessionsTest, OperationsWithoutASession) {
  EXPECT_FALSE(sessions->stop_session("nobody").has_value());
  EXPECT_FALSE(sessions->state_for("nobody").has_value());
  EXPECT_FALSE(sessions->set_display_origin("nobody", 1, 2));
  EXPECT_EQ(sessions->set_display_mode("nobody", "mirror").error(), "Second Screen session is no longer active");
  sessions->handle_scroll("nobody", 1, 1);
  sessions->handle_touch_event_ordered("nobody", "down", 0, 0, 1, std::nullopt, std::nullopt);
  EXPECT_TRUE(posts().empty());
  ASSERT_TRUE(sessions->start_session("a", ipad()));
  auto stopped = sessions->stop_session("a");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["isActive"], false);
}

TEST_F(SessionsTest, EachSessionStreamsToItsOwnToken) {
  std::mutex mutex;
  std::map<std::string, int> packets;
  sessions->set_frame_broadcaster(std::make_shared<const FrameBroadcaster>(
      [&](const std::string& token, std::vector<std::uint8_t>) {
        std::lock_guard lock(mutex);
        ++packets[token];
      }));
  VirtualDisplayConfig small;
  small.width = 128;
  small.height = 96;
  small.scale_factor = 1;
  small.framerate = 30;
  ASSERT_TRUE(sessions->start_session("a", small));
  ASSERT_TRUE(sessions->start_session("b", small));
  ASSERT_TRUE(logs.wait_contains("First H.264 frame ready"));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (packets["a"] > 0 && packets["b"] > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sessions->stop_all();
  std::lock_guard lock(mutex);
  EXPECT_GT(packets["a"], 0);
  EXPECT_GT(packets["b"], 0);
  EXPECT_EQ(packets.size(), 2u);
}

}  // namespace
