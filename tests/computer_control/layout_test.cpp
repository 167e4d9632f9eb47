// The layout model: validation (the shared case file the web UI reads too), placing a new
// computer, reflowing after a removal, rebasing a peer's layout, and the JSON form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "computer_control/layout.h"
#include "fixtures/common.h"

namespace computer_control {
namespace {

ComputerPlacement at(std::string id, double x, double y, double w = 1, double h = 1, bool enabled = true) {
  std::string name = id;
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return ComputerPlacement{std::move(id), std::move(name), x, y, w, h, enabled};
}

nlohmann::json shared_cases() {
  std::ifstream in(fixtures::test_source("fixtures/layout_cases.json"));
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(LayoutValidate, SharedCases) {
  const auto cases = shared_cases();
  ASSERT_GE(cases.at("cases").size(), 30u);
  for (const auto& c : cases.at("cases")) {
    const std::string name = c.at("name");
    auto layout = layout_from_json(c.at("layout"));
    ASSERT_TRUE(layout) << name << ": " << layout.error();
    for (const auto& p : c.at("layout").at("computers")) ASSERT_EQ(p.size(), 7u) << name;
    auto valid = layout->validate();
    if (c.at("error").is_null()) {
      EXPECT_TRUE(valid) << name << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid) << name;
      EXPECT_EQ(valid.error(), c.at("error").get<std::string>()) << name;
    }
  }
}

TEST(LayoutAddNearby, PlacesAroundThisComputerThenTheFirstAnchor) {
  ComputerLayout layout;
  const std::pair<double, double> expected[] = {{1, 0}, {-1, 0}, {0, -1}, {0, 1}, {2, 0}};
  const char* ids[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(layout.add_nearby(at(ids[i], 99, 99)));
    EXPECT_EQ(layout.computers.back().x, expected[i].first) << ids[i];
    EXPECT_EQ(layout.computers.back().y, expected[i].second) << ids[i];
  }
  const ComputerLayout full = layout;
  auto sixth = layout.add_nearby(at("f", 0, 0));
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "You can link up to 5 computers");
  EXPECT_EQ(layout, full);
}

TEST(LayoutAddNearby, RefusalsLeaveTheLayoutAsItWas) {
  struct Case {
    const char* what;
    ComputerLayout layout;
    ComputerPlacement added;
  };
  const Case cases[] = {
      {"an id already placed", ComputerLayout{{at("a", 1, 0)}}, at("a", 0, 0)},
      {"a blank name", ComputerLayout{{at("a", 1, 0)}}, ComputerPlacement{"b", "  ", 0, 0, 1, 1, true}},
      {"the reserved id", ComputerLayout{}, at("local", 0, 0)},
      {"a size outside the bounds", ComputerLayout{}, at("b", 0, 0, 16.5, 1)},
  };
  for (const auto& c : cases) {
    ComputerLayout layout = c.layout;
    auto added = layout.add_nearby(c.added);
    ASSERT_FALSE(added) << c.what;
    EXPECT_EQ(added.error(), "No adjacent space is available for this computer") << c.what;
    EXPECT_EQ(layout, c.layout) << c.what;
  }
}

TEST(LayoutAddNearby, KeepsTheGivenSizeNameAndFlag) {
  ComputerLayout layout;
  ASSERT_TRUE(layout.add_nearby(ComputerPlacement{"w", "Wide", 5, 5, 2, 0.5, false}));
  // Left of this computer comes after right; a 2-wide computer on the right fits at (1, 0).
  EXPECT_EQ(layout.computers[0], (ComputerPlacement{"w", "Wide", 1, 0, 2, 0.5, false}));
  ASSERT_TRUE(layout.add_nearby(ComputerPlacement{"t", "Tall", 0, 0, 0.5, 2, true}));
  EXPECT_EQ(layout.computers[1], (ComputerPlacement{"t", "Tall", -0.5, 0, 0.5, 2, true}));
}

TEST(LayoutRemoveAndReflow, Cases) {
  struct Case {
    const char* what;
    std::vector<ComputerPlacement> before;
    const char* removed;
    std::vector<ComputerPlacement> after;
  };
  const Case cases[] = {
      {"the middle of a chain: the far end moves next to this computer",
       {at("a", 1, 0), at("b", 2, 0)},
       "a",
       {at("b", 1, 0)}},
      {"the far end of a chain: nobody moves", {at("a", 1, 0), at("b", 2, 0)}, "b", {at("a", 1, 0)}},
      {"an unknown id removes nothing", {at("a", 1, 0)}, "zzz", {at("a", 1, 0)}},
      {"the last one", {at("a", 1, 0)}, "a", {}},
      {"a cut-off placement moves; the others stay where they stand, all in their old order",
       {at("a", 1, 0), at("b", 2, 0), at("c", -1, 0), at("d", 0, 1)},
       "a",
       {at("b", 1, 0), at("c", -1, 0), at("d", 0, 1)}},
      {"a chain of three below this computer loses its first link: both others move, in order",
       {at("a", 0, 1), at("b", 0, 2), at("c", 0, 3)},
       "a",
       {at("b", 1, 0), at("c", -1, 0)}},
  };
  for (const auto& c : cases) {
    ComputerLayout layout{c.before};
    auto reflowed = layout.remove_and_reflow(c.removed);
    ASSERT_TRUE(reflowed) << c.what << ": " << reflowed.error();
    EXPECT_EQ(layout.computers, c.after) << c.what;
  }
}

TEST(LayoutRemoveAndReflow, PassesOnAValidationFailureOfTheRest) {
  // The rest is not valid for another reason than connectivity: a repeated id cannot be placed.
  ComputerLayout layout{{at("a", 1, 0), at("b", 2, 0), at("b", 5, 5)}};
  auto reflowed = layout.remove_and_reflow("a");
  ASSERT_FALSE(reflowed);
  EXPECT_EQ(reflowed.error(), "No adjacent space is available for this computer");
}

TEST(LayoutRebasedFor, Cases) {
  struct Case {
    const char* what;
    std::vector<ComputerPlacement> received;
    std::optional<std::vector<ComputerPlacement>> expected;
    std::string error;
  };
  // The sender "s" lists this computer as "me".
  const Case cases[] = {
      {"this computer right of the sender; another right of this one",
       {at("me", 1, 0, 1, 1, false), at("x", 2, 0)},
       std::vector{ComputerPlacement{"s", "Sender", -1, 0, 1, 1, true}, at("x", 1, 0)},
       ""},
      {"this computer twice as wide as the sender, below it",
       {ComputerPlacement{"me", "Me", 0, 1, 2, 1, true}, at("x", -1, 0, 1, 1, false)},
       std::vector{ComputerPlacement{"s", "Sender", 0, -1, 0.5, 1, true},
                   ComputerPlacement{"x", "X", -0.5, -1, 0.5, 1, false}},
       ""},
      {"without this computer", {at("x", 1, 0)}, std::nullopt, "The shared arrangement does not include this computer"},
      {"an invalid received layout", {at("me", 1.5, 0)}, std::nullopt,
       "Every linked computer must touch this computer or another linked computer"},
  };
  for (const auto& c : cases) {
    auto rebased = ComputerLayout{c.received}.rebased_for("s", "Sender", "me");
    if (!c.expected) {
      ASSERT_FALSE(rebased) << c.what;
      EXPECT_EQ(rebased.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(rebased) << c.what << ": " << rebased.error();
    EXPECT_EQ(rebased->computers, *c.expected) << c.what;
  }
}

TEST(LayoutRebasedFor, ThereAndBackGivesTheLayoutAgain) {
  // Valid layouts built by placing computers of random sizes; rebased for one of them and back
  // for this computer, they come out as they went in (within rounding).
  std::mt19937 random(38);
  std::uniform_real_distribution<double> side(0.25, 4);
  int checked = 0;
  for (int round = 0; round < 200; ++round) {
    ComputerLayout layout;
    const int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i)
      (void)layout.add_nearby(ComputerPlacement{"c" + std::to_string(i), "C" + std::to_string(i), 0, 0, side(random),
                                                side(random), random() % 2 == 0});
    if (layout.computers.empty()) continue;
    const auto& peer = layout.computers[random() % layout.computers.size()];
    auto theirs = layout.rebased_for("home", "Home", peer.id);
    if (!theirs) continue;  // rounding may push a rebased edge past a tolerance
    auto back = theirs->rebased_for(peer.id, peer.name, "home");
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->computers.size(), layout.computers.size());
    // The peer comes first on the way back; everyone else keeps their order.
    for (const auto& original : layout.computers) {
      const ComputerPlacement* again = back->find(original.id);
      ASSERT_NE(again, nullptr);
      EXPECT_NEAR(again->x, original.x, 1e-9);
      EXPECT_NEAR(again->y, original.y, 1e-9);
      EXPECT_NEAR(again->width, original.width, 1e-9);
      EXPECT_NEAR(again->height, original.height, 1e-9);
      EXPECT_EQ(again->name, original.name);
      if (original.id != peer.id) { EXPECT_EQ(again->enabled, original.enabled); }
    }
    ++checked;
  }
  EXPECT_GT(checked, 150);
}

TEST(LayoutJson, ReadsDefaultsAndRefusesBadRecords) {
  auto read = parse_computer_layout(R"({"computers":[{"id":"a","name":"A","x":1,"y":0,"extra":[1]}],"other":1})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->computers, (std::vector{ComputerPlacement{"a", "A", 1, 0, 1, 1, false}}));
  auto empty = parse_computer_layout("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->computers.empty());

  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"computers":[{"id":"a","name":"A","y":0}]})", "missing field `x` in struct ComputerPlacement"},
      {R"({"computers":[{"id":"a","name":"A","x":"1","y":0}]})", "expected f64 for `x` in struct ComputerPlacement"},
      {R"({"computers":[{"id":"a","name":"A","x":1,"y":0,"enabled":1}]})", "`enabled` in struct ComputerPlacement"},
      {R"({"computers":[{"id":"a","id":"b","name":"A","x":1,"y":0}]})", "duplicate key \"id\""},
      {R"({"computers":[],"computers":[]})", "duplicate key \"computers\""},
      {R"({"computers":{}})", "expected a sequence for `computers` in struct ComputerLayout"},
      {R"([])", "expected struct ComputerLayout"},
      {R"({"computers":[7]})", "expected struct ComputerPlacement"},
      {R"({"computers":[)", ""},
  };
  for (const auto& c : cases) {
    auto bad = parse_computer_layout(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << c.text << " -> " << bad.error();
  }
}

TEST(LayoutJson, WritesEveryKeyInDeclaredOrder) {
  ComputerLayout layout{{ComputerPlacement{"b", "Bravo", 1, 0, 1, 1, true}}};
  EXPECT_EQ(to_json(layout).dump(),
            R"({"computers":[{"id":"b","name":"Bravo","x":1.0,"y":0.0,"width":1.0,"height":1.0,"enabled":true}]})");
  const std::string file = layout_file_text(layout);
  EXPECT_TRUE(file.starts_with("{\n  \"computers\": [\n    {\n      \"id\": \"b\",")) << file;
  auto again = parse_computer_layout(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, layout);
}

}  // namespace
}  // namespace computer_control
