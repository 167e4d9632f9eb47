#include <gtest/gtest.h>

#include "platform/cg.h"
#include "platform/inputsim.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "trackpad/geometry.h"

using namespace trackpad;
namespace cg = platform::cg;

TEST(BoundedPointerDestination, KeepsTheTargetOnAScreen) {
  const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 800}};
  const std::vector<Rect> tiny = {{0, 0, 0.5, 0.5}};
  struct Case {
    const char* what;
    std::vector<Rect> rects;
    Point position, delta, expected;
  } cases[] = {
      {"inside stays as is", two, {100, 100}, {5.5, -3.25}, {105.5, 96.75}},
      {"right edge of the only display", {two[0]}, {1919, 500}, {4.2, 0}, {1919, 500}},
      {"lands on the adjacent display", two, {1918, 500}, {4.2, 0}, {1922.2, 500}},
      {"below the short second display clamps to it", two, {2000, 790}, {0, 50}, {2000, 799}},
      {"left and top edges", two, {3, 2}, {-10, -10}, {0, 0}},
      {"outside every display moves unbounded", two, {-50, -50}, {-1, -1}, {-51, -51}},
      {"no displays at all", {}, {5, 5}, {1e6, 0}, {1000005, 5}},
      {"first display holding the position clamps", {{0, 0, 100, 100}, {0, 0, 50, 50}}, {10, 10}, {200, 0}, {99, 10}},
      {"a display narrower than a point clamps to its origin", tiny, {0.25, 0.25}, {3, 3}, {0, 0}},
      {"exactly at the far edge is off screen", {two[0]}, {1919.5, 0}, {0.5, 0}, {1919, 0}},
  };
  for (const auto& c : cases) {
    Point got = bounded_pointer_destination(c.rects, c.position, c.delta);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << got.x << "," << got.y;
  }
}

TEST(ActiveDisplayBounds, ReadsTheSimulatedDisplaysAndGivesNothingOnFailure) {
  platform::sim_reset();
  EXPECT_EQ(active_display_bounds(), (std::vector<Rect>{{0, 0, 1920, 1080}}));

  platform::sim_reset({{"displays",
                        {{{"id", 7}, {"x", 0}, {"y", 0}, {"width", 2560}, {"height", 1440}},
                         {{"id", 3}, {"x", -1280}, {"y", 100}, {"width", 1280}, {"height", 1024}}}}});
  EXPECT_EQ(active_display_bounds(), (std::vector<Rect>{{0, 0, 2560, 1440}, {-1280, 100, 1280, 1024}}));

  for (const char* api : {"cg.display_list", "cg.display_bounds"}) {
    platform::sim_fail(api, "display query failed", 1);
    EXPECT_TRUE(active_display_bounds().empty()) << api;
    EXPECT_EQ(active_display_bounds().size(), 2u) << api << " failed only once";
  }
  platform::sim_reset({{"displays", nlohmann::json::array()}});
  EXPECT_TRUE(active_display_bounds().empty());
  platform::sim_reset();
}

TEST(SimulatedCoreGraphics, PostingJournalsTheEventAndMovesThePointerExactly) {
  platform::sim_reset();
  platform::journal_clear();
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{960, 540}));

  auto source = cg::create_event_source(cg::SourceState::CombinedSession);
  ASSERT_TRUE(source);
  auto here = cg::create_event(source->get());
  ASSERT_TRUE(here);
  EXPECT_EQ(here->location, (cg::Point{960, 540}));

  auto e = cg::create_mouse_event(source->get(), cg::EventType::LeftMouseDragged, {5000.125, -3.5}, cg::MouseButton::Left);
  ASSERT_TRUE(e);
  cg::set_integer_field(*e, cg::EventField::MouseEventDeltaX, 4);
  cg::set_integer_field(*e, cg::EventField::MouseEventDeltaY, -1);
  cg::set_integer_field(*e, cg::EventField::MouseEventDeltaX, 5);
  EXPECT_EQ(cg::integer_field(*e, cg::EventField::MouseEventDeltaX), 5);
  EXPECT_EQ(cg::integer_field(*e, cg::EventField::MouseEventClickState), 0);
  ASSERT_TRUE(cg::post(cg::TapLocation::Hid, *e));
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], (nlohmann::json{{"api", "cg.post"},
                                      {"tap", "hid"},
                                      {"type", 6},
                                      {"x", 5000.125},
                                      {"y", -3.5},
                                      {"button", 0},
                                      {"flags", 0},
                                      {"fields", {{"4", 5}, {"5", -1}}}}));
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{5000.125, -3.5})) << "no clamping by the platform";

  auto wheel = cg::create_scroll_wheel_event(source->get(), cg::ScrollUnit::Pixel, 2, -37, 4);
  ASSERT_TRUE(wheel);
  cg::set_integer_field(*wheel, cg::EventField::ScrollWheelEventIsContinuous, 1);
  ASSERT_TRUE(cg::post(cg::TapLocation::Hid, *wheel));
  posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["type"], 22);
  EXPECT_EQ(posts[1]["units"], "pixel");
  EXPECT_EQ(posts[1]["wheels"], (nlohmann::json{-37, 4}));
  EXPECT_EQ(posts[1]["fields"], (nlohmann::json{{"88", 1}}));

  // Every call can be made to fail; a failed post is not journaled and moves nothing.
  for (const char* api : {"cg.event_source_create", "cg.event_create", "cg.mouse_event_create", "cg.scroll_event_create"}) {
    platform::sim_fail(api, "refused", 1);
  }
  EXPECT_FALSE(cg::create_event_source(cg::SourceState::CombinedSession));
  EXPECT_FALSE(cg::create_event(source->get()));
  EXPECT_FALSE(cg::create_mouse_event(source->get(), cg::EventType::MouseMoved, {1, 1}, cg::MouseButton::Left));
  EXPECT_FALSE(cg::create_scroll_wheel_event(source->get(), cg::ScrollUnit::Pixel, 1, 1));
  platform::sim_fail("cg.post", "refused", 1);
  EXPECT_FALSE(cg::post(cg::TapLocation::Hid, *e));
  EXPECT_EQ(platform::journal_entries("cg.post").size(), 2u);
  platform::sim_reset();
}

TEST(SimulatedInputLibrary, NeedsTheAccessibilityPermissionAndJournalsMoves) {
  platform::sim_reset({{"permissions", {{"accessibility", false}}}});
  platform::journal_clear();
  platform::inputsim::Settings quiet;
  quiet.open_prompt_to_get_permissions = false;
  EXPECT_FALSE(platform::inputsim::Injector::create(quiet));
  EXPECT_TRUE(platform::journal_entries("inputsim.permission_prompt").empty());
  EXPECT_FALSE(platform::inputsim::Injector::create({}));
  EXPECT_EQ(platform::journal_entries("inputsim.permission_prompt").size(), 1u);

  platform::sim_reset();
  auto injector = platform::inputsim::Injector::create(quiet);
  ASSERT_TRUE(injector);
  ASSERT_TRUE((*injector)->move_relative(3, -2));
  EXPECT_EQ(platform::journal_entries("inputsim.move").back(), (nlohmann::json{{"api", "inputsim.move"}, {"dx", 3}, {"dy", -2}}));
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{963, 538}));
  platform::sim_fail("inputsim.move", "no event tap", 1);
  EXPECT_EQ((*injector)->move_relative(1, 1).error(), "no event tap");
  platform::sim_reset();
}
