// Pointer handoff: leaving a computer's rectangle in the layout, and leaving the real monitors
// of a desktop first.
#include <gtest/gtest.h>

#include <limits>

#include "computer_control/display_topology.h"
#include "computer_control/layout.h"

namespace computer_control {
namespace {

ComputerPlacement place(std::string id, double x, double y, double w = 1, double h = 1, bool enabled = true) {
  return ComputerPlacement{id, id, x, y, w, h, enabled};
}

struct Expected {
  std::string id;
  double position;
  double remaining;
  LayoutEdge edge;
};

void expect_handoff(const std::optional<LayoutHandoff>& got, const std::optional<Expected>& want, const char* what) {
  if (!want) {
    EXPECT_FALSE(got) << what << ": entered " << got->computer_id;
    return;
  }
  ASSERT_TRUE(got) << what;
  EXPECT_EQ(got->computer_id, want->id) << what;
  EXPECT_NEAR(got->position, want->position, 1e-12) << what;
  EXPECT_NEAR(got->remaining, want->remaining, 1e-12) << what;
  EXPECT_EQ(got->edge, want->edge) << what;
}

TEST(Handoff, Cases) {
  const ComputerLayout right_of_here{{place("b", 1, 0)}};
  const ComputerLayout corner{{place("b", 1, 0), place("c", 1, 1)}};
  const ComputerLayout around{{place("b", 1, 0), place("d", 0, 1), place("e", 0, -1), place("w", -1, 0)}};
  const ComputerLayout tall{{place("t", 1, -0.5, 1, 2)}};
  const ComputerLayout disabled_target{{place("b", 1, 0, 1, 1, false)}};
  const ComputerLayout gap{{place("b", 1.03, 0)}};
  const ComputerLayout far{{place("b", 1.04, 0)}};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    const ComputerLayout* layout;
    std::optional<std::string_view> current;
    double x, y, dx, dy;
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      {"the worked example: t 0.4", &right_of_here, {}, 0.98, 0.5, 0.05, 0, Expected{"b", 0.5, 0.03, LayoutEdge::Right}},
      {"a motion that stays inside", &right_of_here, {}, 0.5, 0.5, 0.05, 0.05, std::nullopt},
      {"ending exactly on the edge crosses it", &right_of_here, {}, 0.75, 0.25, 0.25, 0,
       Expected{"b", 0.25, 0, LayoutEdge::Right}},
      {"nobody on the left", &right_of_here, {}, 0.01, 0.5, -0.05, 0, std::nullopt},
      {"leaving b by its left side comes home", &right_of_here, "b", 0.01, 0.3, -0.05, 0,
       Expected{"local", 0.3, 0.04, LayoutEdge::Left}},
      {"leaving b by its right side: nobody there", &right_of_here, "b", 0.99, 0.3, 0.05, 0, std::nullopt},
      {"a disabled neighbour", &disabled_target, {}, 0.98, 0.5, 0.05, 0, std::nullopt},
      {"from a disabled placement", &disabled_target, "b", 0.01, 0.5, -0.05, 0, std::nullopt},
      {"from an unknown computer", &right_of_here, "zzz", 0.01, 0.5, -0.05, 0, std::nullopt},
      {"not finite", &right_of_here, {}, 0.98, 0.5, inf, 0, std::nullopt},
      {"the shared corner goes to the earlier placement", &corner, {}, 0.99, 1.0, 0.02, 0,
       Expected{"b", 1.0, 0.01, LayoutEdge::Right}},
      {"half way down goes to b", &corner, {}, 0.99, 0.5, 0.02, 0, Expected{"b", 0.5, 0.01, LayoutEdge::Right}},
      {"a diagonal tie exits right", &around, {}, 0.75, 0.75, 0.5, 0.5, Expected{"b", 1.0, 0.25, LayoutEdge::Right}},
      {"the earlier exit wins: bottom", &around, {}, 0.5, 0.9, 0.6, 0.2, Expected{"d", 0.8, 0.1, LayoutEdge::Bottom}},
      {"up through the top", &around, {}, 0.5, 0.02, 0, -0.04, Expected{"e", 0.5, 0.02, LayoutEdge::Top}},
      {"left to w", &around, {}, 0.02, 0.25, -0.04, 0, Expected{"w", 0.25, 0.02, LayoutEdge::Left}},
      {"from d back up into this computer", &around, "d", 0.5, 0.01, 0, -0.02, Expected{"local", 0.5, 0.01,
                                                                                          LayoutEdge::Top}},
      {"a taller target: the position is along its own height", &tall, {}, 0.99, 0.25, 0.02, 0,
       Expected{"t", 0.375, 0.01, LayoutEdge::Right}},
      {"an edge 0.03 away still meets", &gap, {}, 0.99, 0.5, 0.02, 0, Expected{"b", 0.5, 0.01, LayoutEdge::Right}},
      {"an edge 0.04 away does not", &far, {}, 0.99, 0.5, 0.02, 0, std::nullopt},
  };
  for (const auto& c : cases) expect_handoff(c.layout->handoff(c.current, c.x, c.y, c.dx, c.dy), c.expected, c.what);
}

DisplayMonitor screen(double x, double y, double w, double h) {
  return DisplayMonitor{1, "external", false, x, y, w, h, 0, 0};
}

TEST(HandoffOnMonitors, Cases) {
  // Sizes in powers of two keep the fractions exact.
  const DisplayTopology side_by_side{4096, 1024, {screen(0, 0, 2048, 1024), screen(2048, 0, 2048, 512)}, true};
  const DisplayTopology stepped{4096, 1024, {screen(0, 0, 2048, 512), screen(2048, 256, 2048, 768)}, true};
  const DisplayTopology no_monitors{4096, 1024, {}, true};
  const ComputerLayout layout{{place("b", 1, 0), place("d", 0, 1)}};
  struct Case {
    const char* what;
    const DisplayTopology* topology;
    double px, py, dpx, dpy;  // in points of the topology
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      {"across the inner edge of side-by-side monitors: no handoff", &side_by_side, 2044, 100, 8, 0, std::nullopt},
      {"standing on the inner edge moving right", &side_by_side, 2047, 100, 8, 0, std::nullopt},
      {"the far right edge of the right monitor hands off at x = 1", &side_by_side, 4095, 128, 8, 0,
       Expected{"b", 0.125, 8.0 / 4096, LayoutEdge::Right}},
      {"a motion that ends exactly on the last point still crosses", &side_by_side, 4087, 256, 8, 0,
       Expected{"b", 0.25, std::numeric_limits<double>::epsilon(), LayoutEdge::Right}},
      {"the bottom of the shorter right monitor is an outer edge", &side_by_side, 3072, 511, 0, 4,
       Expected{"d", 0.75, 4.0 / 1024, LayoutEdge::Bottom}},
      {"a motion that stays on a monitor", &side_by_side, 100, 100, 8, 8, std::nullopt},
      {"ending inside the other monitor: the outer edge crossed on the way does not count", &stepped, 2040, 100, 16,
       200, std::nullopt},
      {"the same outer edge when the motion ends beside the other monitor", &stepped, 2040, 100, 16, 0,
       Expected{"b", 100.0 / 1024, 9.0 / 4096, LayoutEdge::Right}},
      {"one point of slack outside a monitor", &side_by_side, 4096, 128, 8, 0,
       Expected{"b", 0.125, 8.0 / 4096, LayoutEdge::Right}},
      {"without monitors the layout rectangle decides", &no_monitors, 4090, 128, 8, 0,
       Expected{"b", 0.125, 2.0 / 4096, LayoutEdge::Right}},
  };
  for (const auto& c : cases) {
    const double W = c.topology->width, H = c.topology->height;
    auto got = layout.handoff_on_monitors(std::nullopt, c.topology, c.px / W, c.py / H, c.dpx / W, c.dpy / H);
    expect_handoff(got, c.expected, c.what);
  }
  // No topology at all: the same as handoff.
  EXPECT_EQ(layout.handoff_on_monitors(std::nullopt, nullptr, 0.98, 0.5, 0.05, 0),
            layout.handoff(std::nullopt, 0.98, 0.5, 0.05, 0));
  EXPECT_FALSE(layout.handoff_on_monitors(std::nullopt, &side_by_side, 0.5, std::numeric_limits<double>::quiet_NaN(),
                                          0.1, 0));
}

TEST(HandoffOnMonitors, FromALinkedComputerBackHome) {
  // The pointer is on b (right of here) whose desktop is one 2048 x 1024 monitor.
  const DisplayTopology theirs{2048, 1024, {screen(0, 0, 2048, 1024)}, true};
  const ComputerLayout layout{{place("b", 1, 0)}};
  auto got = layout.handoff_on_monitors("b", &theirs, 1.0 / 2048, 0.5, -4.0 / 2048, 0);
  expect_handoff(got, Expected{"local", 0.5, 3.0 / 2048, LayoutEdge::Left}, "home");
}

}  // namespace
}  // namespace computer_control
