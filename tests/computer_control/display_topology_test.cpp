// Display topologies: the validity rule, the reader, the pointer geometry, this Mac's topology
// from the simulated displays, and the input topology cache with a stepped clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "computer_control/display_topology.h"
#include "fixtures/common.h"
#include "platform/sim.h"

namespace computer_control {
namespace {

DisplayMonitor monitor(double x, double y, double w, double h, std::string kind = "external") {
  return DisplayMonitor{1, std::move(kind), false, x, y, w, h, static_cast<std::uint64_t>(w),
                        static_cast<std::uint64_t>(h)};
}

DisplayTopology one_monitor() { return DisplayTopology{1920, 1080, {monitor(0, 0, 1920, 1080, "built-in")}, true}; }

// Two side-by-side monitors in a 3200 x 1080 desktop.
DisplayTopology side_by_side() {
  return DisplayTopology{3200, 1080, {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)}, true};
}

TEST(DisplayTopologyValid, Cases) {
  struct Case {
    const char* what;
    void (*change)(DisplayTopology&);
    bool valid;
  };
  static const double kNan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"one monitor filling the desktop", [](DisplayTopology&) {}, true},
      {"16 monitors", [](DisplayTopology& t) { t.monitors.resize(16, t.monitors[0]); }, true},
      {"17 monitors", [](DisplayTopology& t) { t.monitors.resize(17, t.monitors[0]); }, false},
      {"no monitors", [](DisplayTopology& t) { t.monitors.clear(); }, false},
      {"a desktop 0.5 points wide",
       [](DisplayTopology& t) {
         t.width = 0.5;
         t.monitors[0].width = 0.5;
       },
       false},
      {"a desktop 1 point wide",
       [](DisplayTopology& t) {
         t.width = 1;
         t.monitors[0].width = 1;
       },
       true},
      {"a desktop 32768 points high", [](DisplayTopology& t) { t.height = 32768; }, true},
      {"a desktop 40000 points wide", [](DisplayTopology& t) { t.width = 40000; }, false},
      {"a desktop of NaN height", [](DisplayTopology& t) { t.height = kNan; }, false},
      {"a monitor at x = -1", [](DisplayTopology& t) { t.monitors[0].x = -1; }, false},
      {"a monitor at y = -1", [](DisplayTopology& t) { t.monitors[0].y = -1; }, false},
      {"a monitor of width 0", [](DisplayTopology& t) { t.monitors[0].width = 0; }, false},
      {"a monitor of infinite height",
       [](DisplayTopology& t) { t.monitors[0].height = std::numeric_limits<double>::infinity(); }, false},
      {"a monitor reaching 1 point beyond the right edge", [](DisplayTopology& t) { t.monitors[0].x = 1; }, true},
      {"a monitor reaching 2 points beyond the right edge", [](DisplayTopology& t) { t.monitors[0].x = 2; }, false},
      {"a monitor reaching 2 points beyond the bottom edge", [](DisplayTopology& t) { t.monitors[0].height = 1082; },
       false},
      {"a kind of 32 bytes", [](DisplayTopology& t) { t.monitors[0].kind = std::string(32, 'k'); }, true},
      {"a kind of 33 bytes", [](DisplayTopology& t) { t.monitors[0].kind = std::string(33, 'k'); }, false},
      {"any text of kind", [](DisplayTopology& t) { t.monitors[0].kind = "\xe2\x82\xac odd"; }, true},
  };
  for (const auto& c : cases) {
    DisplayTopology t = one_monitor();
    c.change(t);
    EXPECT_EQ(t.valid(), c.valid) << c.what;
  }
}

TEST(DisplayTopologyRead, Cases) {
  const std::string monitor_text =
      R"({"id":4,"kind":"external","primary":true,"x":0,"y":0.5,"width":1920,"height":1080,"pixelWidth":3840,"pixelHeight":2160})";
  auto read = parse_display_topology(R"({"width":1920,"height":1080.5,"monitors":[)" + monitor_text + R"(],"x":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->supports_macos_gestures);
  EXPECT_EQ(read->height, 1080.5);
  ASSERT_EQ(read->monitors.size(), 1u);
  EXPECT_EQ(read->monitors[0], (DisplayMonitor{4, "external", true, 0, 0.5, 1920, 1080, 3840, 2160}));

  auto max_id = parse_display_topology(
      R"({"width":1,"height":1,"monitors":[{"id":4294967295,"kind":"","primary":false,"x":0,"y":0,"width":1,"height":1,"pixelWidth":0,"pixelHeight":0}],"supportsMacosGestures":true})");
  ASSERT_TRUE(max_id) << max_id.error();
  EXPECT_EQ(max_id->monitors[0].id, 4294967295u);
  EXPECT_TRUE(max_id->supports_macos_gestures);

  struct Case {
    std::string text;
    const char* error_part;
  };
  auto with_monitor = [](std::string m) { return R"({"width":1920,"height":1080,"monitors":[)" + m + "]}"; };
  const Case cases[] = {
      {R"({"width":1920,"height":1080})", "missing field `monitors` in struct DisplayTopology"},
      {R"({"width":1920,"width":1920,"height":1080,"monitors":[]})", "duplicate key \"width\""},
      {with_monitor(R"({"id":4294967296,"kind":"","primary":false,"x":0,"y":0,"width":1,"height":1,"pixelWidth":0,"pixelHeight":0})"),
       "expected u32 for `id` in struct DisplayMonitor"},
      {with_monitor(R"({"id":1,"kind":"","primary":false,"x":0,"y":0,"width":1,"height":1,"pixelWidth":-1,"pixelHeight":0})"),
       "expected u64 for `pixelWidth`"},
      {with_monitor(R"({"id":1,"kind":"","primary":false,"x":0,"y":0,"width":1,"height":1,"pixelWidth":1.5,"pixelHeight":0})"),
       "expected u64 for `pixelWidth`"},
      {with_monitor(R"({"id":1,"kind":"","primary":false,"x":0,"y":0,"width":1,"height":1,"pixelWidth":1})"),
       "missing field `pixelHeight` in struct DisplayMonitor"},
      {with_monitor(R"({"id":1,"kind":"","primary":false,"x":0,"y":0,"x":1,"width":1,"height":1,"pixelWidth":1,"pixelHeight":1})"),
       "duplicate key \"x\""},
      {with_monitor(R"({"id":1,"kind":7,"primary":false,"x":0,"y":0,"width":1,"height":1,"pixelWidth":1,"pixelHeight":1})"),
       "`kind` in struct DisplayMonitor"},
      {with_monitor("[]"), "expected struct DisplayMonitor"},
      {R"({"width":"1","height":1080,"monitors":[]})", "expected f64 for `width` in struct DisplayTopology"},
      {R"({"width":1,"height":1,"monitors":[],"supportsMacosGestures":"yes"})", "`supportsMacosGestures`"},
      {"[1]", "expected struct DisplayTopology"},
  };
  for (const auto& c : cases) {
    auto bad = parse_display_topology(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << c.text << " -> " << bad.error();
  }
}

TEST(DisplayTopologyJson, WritesEveryKeyInOrderAndReadsItBack) {
  DisplayTopology t = side_by_side();
  t.supports_macos_gestures = false;
  const auto j = to_json(t);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "monitors", "supportsMacosGestures"}));
  keys.clear();
  for (const auto& [k, v] : j["monitors"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "primary", "x", "y", "width", "height", "pixelWidth",
                                            "pixelHeight"}));
  auto back = parse_display_topology(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  DisplayTopology with_nan = t;
  with_nan.monitors[0].x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(with_nan, with_nan);
}

TEST(DisplayTopologyClamp, Cases) {
  struct Case {
    const char* what;
    DisplayTopology topology;
    double x, y, inset;
    double ex, ey;
  };
  const DisplayTopology two_apart{300, 100, {monitor(0, 0, 100, 100), monitor(200, 0, 100, 100)}, true};
  const Case cases[] = {
      {"below the shorter right monitor lands on its last row", side_by_side(), 0.7, 0.99, 0, 0.7, 1023.0 / 1080},
      {"inside a monitor stays", side_by_side(), 0.25, 0.5, 0, 0.25, 0.5},
      {"an inset of 1000 is cut to 539.5: the top-left corner", one_monitor(), 0, 0, 1000, 539.5 / 1920,
       539.5 / 1080},
      {"an inset of 1000 is cut to 539.5: the bottom-right corner", one_monitor(), 1, 1, 1000, 1379.5 / 1920,
       539.5 / 1080},
      {"a negative inset counts as 0", one_monitor(), 2, 2, -50, 1919.0 / 1920, 1079.0 / 1080},
      {"an inset of 10", one_monitor(), -1, 0.5, 10, 10.0 / 1920, 0.5},
      {"equal distances go to the earlier monitor", two_apart, 149.5 / 300, 0.5, 0, 99.0 / 300, 0.5},
  };
  for (const auto& c : cases) {
    const auto p = c.topology.clamp_pointer(c.x, c.y, c.inset);
    EXPECT_DOUBLE_EQ(p.x, c.ex) << c.what;
    EXPECT_DOUBLE_EQ(p.y, c.ey) << c.what;
  }
  // Input it cannot work on comes back as it was.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(one_monitor().clamp_pointer(inf, 0.5, 0).x, inf);
  DisplayTopology invalid = one_monitor();
  invalid.monitors.clear();
  EXPECT_EQ(invalid.clamp_pointer(3, 4, 0), (PointerFraction{3, 4}));
}

TEST(DisplayTopologyInside, Cases) {
  const auto one = one_monitor();
  EXPECT_TRUE(one.pointer_is_inside(1919.0 / 1920, 0.5, 0));
  EXPECT_FALSE(one.pointer_is_inside(1920.0 / 1920, 0.5, 0));
  EXPECT_TRUE(one.pointer_is_inside(0, 0, 0));
  EXPECT_FALSE(one.pointer_is_inside(9.0 / 1920, 0.5, 10));
  EXPECT_TRUE(one.pointer_is_inside(10.0 / 1920, 0.5, 10));
  // Widths in powers of two keep the fractions exact.
  const DisplayTopology two{4096, 1024, {monitor(0, 0, 2048, 1024), monitor(2048, 0, 2048, 512)}, true};
  EXPECT_TRUE(two.pointer_is_inside(2047.0 / 4096, 0.5, 0));
  EXPECT_TRUE(two.pointer_is_inside(2048.0 / 4096, 0.25, 0));  // the next monitor lies there
  EXPECT_FALSE(two.pointer_is_inside(2048.0 / 4096, 0.5, 0));  // below the shorter monitor
  EXPECT_TRUE(two.pointer_is_inside(4095.0 / 4096, 511.0 / 1024, 0));
  EXPECT_FALSE(two.pointer_is_inside(4095.0 / 4096, 512.0 / 1024, 0));
  EXPECT_FALSE(DisplayTopology{}.pointer_is_inside(0.5, 0.5, 0));
}

class LocalTopology : public ::testing::Test {
 protected:
  void TearDown() override { platform::sim_reset(); }
};

TEST_F(LocalTopology, BuiltFromTheSeededDisplaysWithNegativeOrigins) {
  platform::sim_reset({{"displays",
                        {{{"id", 1u}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"builtin", true},
                          {"pixelWidth", 3840}, {"pixelHeight", 2160}},
                         {{"id", 7u}, {"x", -1280}, {"y", -200}, {"width", 1280}, {"height", 1024}},
                         {{"id", 9u}, {"x", 5000}, {"y", 0}, {"width", 0}, {"height", 1024}}}}});
  EXPECT_EQ(desktop_bounds(), (DesktopBounds{-1280, -200, 3200, 1280}));
  const auto t = local_display_topology();
  EXPECT_EQ(to_json(t).dump(),
            R"({"width":3200.0,"height":1280.0,"monitors":[)"
            R"({"id":1,"kind":"built-in","primary":true,"x":1280.0,"y":200.0,"width":1920.0,"height":1080.0,"pixelWidth":3840,"pixelHeight":2160},)"
            R"({"id":7,"kind":"external","primary":false,"x":0.0,"y":0.0,"width":1280.0,"height":1024.0,"pixelWidth":1280,"pixelHeight":1024}],)"
            R"("supportsMacosGestures":true})");
  EXPECT_TRUE(t.valid());
}

TEST_F(LocalTopology, TheDisplayMarkedMainIsPrimary) {
  platform::sim_reset({{"displays",
                        {{{"id", 1u}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
                         {{"id", 2u}, {"x", 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"main", true}}}}});
  const auto t = local_display_topology();
  ASSERT_EQ(t.monitors.size(), 2u);
  EXPECT_FALSE(t.monitors[0].primary);
  EXPECT_TRUE(t.monitors[1].primary);
}

TEST_F(LocalTopology, AnUnreadableDisplayListGivesOneFallbackMonitor) {
  platform::sim_reset({{"displays",
                        {{{"id", 3u}, {"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}, {"builtin", true},
                          {"pixelWidth", 2880}, {"pixelHeight", 1800}}}}});
  platform::sim_fail("cg.display_list", "display list unavailable");
  const auto t = local_display_topology();
  EXPECT_EQ(t, (DisplayTopology{1440, 900, {DisplayMonitor{3, "external", true, 0, 0, 1440, 900, 2880, 1800}}, true}));
}

TEST_F(LocalTopology, SizesOfAtMostOneBecomeOne) {
  // No display of positive size: the main display's zero bounds, a 1 x 1 fallback monitor.
  platform::sim_reset({{"displays",
                        {{{"id", 5u}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}, {"pixelWidth", 0},
                          {"pixelHeight", 0}}}}});
  EXPECT_EQ(local_display_topology(),
            (DisplayTopology{1, 1, {DisplayMonitor{5, "external", true, 0, 0, 1, 1, 1, 1}}, true}));
  // A display half a point wide is kept; the desktop counts as 1 point wide.
  platform::sim_reset({{"displays", {{{"id", 5u}, {"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 600}}}}});
  const auto t = local_display_topology();
  EXPECT_EQ(t.width, 1);
  EXPECT_EQ(t.height, 600);
  ASSERT_EQ(t.monitors.size(), 1u);
  EXPECT_EQ(t.monitors[0].width, 0.5);
  // Bounds that cannot be read either: still one monitor.
  platform::sim_fail("cg.display_list", "no list");
  platform::sim_fail("cg.display_bounds", "no bounds");
  const auto fallback = local_display_topology();
  EXPECT_EQ(fallback.width, 1);
  ASSERT_EQ(fallback.monitors.size(), 1u);
  EXPECT_EQ(fallback.monitors[0].width, 1);
}

TEST_F(LocalTopology, TheInputTopologyIsKeptFor500Milliseconds) {
  fixtures::ScopedManualClock clock;
  auto seed = [](double width) {
    platform::sim_reset({{"displays", {{{"id", 1u}, {"x", 0}, {"y", 0}, {"width", width}, {"height", 1080}}}}});
  };
  seed(1920);
  InputTopologyCache cache;
  EXPECT_EQ(cache.local_input_topology().width, 1920);
  seed(2560);
  clock->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(cache.local_input_topology().width, 1920);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.local_input_topology().width, 2560);
  seed(1024);
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(cache.local_input_topology().width, 2560);
  // A second cache is a separate object with its own age.
  InputTopologyCache other;
  EXPECT_EQ(other.local_input_topology().width, 1024);
}

}  // namespace
}  // namespace computer_control
