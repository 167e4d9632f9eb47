#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "trackpad/event.h"
#include "trackpad/sequence.h"

using namespace trackpad;
using nlohmann::json;

namespace {
TrackpadEvent parse(std::string_view text) {
  auto v = support::parse_json_strict(text);
  EXPECT_TRUE(v) << text;
  auto e = read_trackpad_event(*v);
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error());
  return e ? *e : TrackpadEvent{};
}
}  // namespace

TEST(TrackpadEventReader, AcceptsEveryKindWithItsMembers) {
  auto move = parse(R"({"event":"move","dx":1,"dy":-2})");
  ASSERT_EQ(move.kind(), EventKind::Move);
  EXPECT_EQ(std::get<MoveEvent>(move.body).dx, 1.0);
  EXPECT_EQ(std::get<MoveEvent>(move.body).dy, -2.0);
  EXPECT_FALSE(std::get<MoveEvent>(move.body).dt);
  EXPECT_FALSE(std::get<MoveEvent>(move.body).optical);
  EXPECT_FALSE(move.seq);

  auto optical = parse(R"({"event":"move","dx":0.5,"dy":0,"dt":0.008,"profile":"optical","seq":18446744073709551615})");
  EXPECT_TRUE(std::get<MoveEvent>(optical.body).optical);
  EXPECT_EQ(std::get<MoveEvent>(optical.body).dt, 0.008);
  EXPECT_EQ(optical.seq, UINT64_MAX);
  for (const char* other : {R"("Optical")", R"("default")", "null"}) {
    auto e = parse(std::string(R"({"event":"move","dx":1,"dy":1,"profile":)") + other + "}");
    EXPECT_FALSE(std::get<MoveEvent>(e.body).optical) << other;
  }

  auto contact = parse(R"({"event":"contact","active":false,"fingers":2,"dx":3.5,"seq":4})");
  const auto& c = std::get<ContactEvent>(contact.body);
  EXPECT_FALSE(c.active);
  EXPECT_EQ(c.fingers, 2);
  EXPECT_EQ(c.dx, 3.5);
  EXPECT_EQ(c.dy, 0.0) << "an absent release velocity counts as 0";
  EXPECT_EQ(contact.seq, 4u);
  EXPECT_FALSE(std::get<ContactEvent>(parse(R"({"event":"contact","active":true,"fingers":null})").body).fingers);

  auto scroll = parse(R"({"event":"scroll","dx":0,"dy":2.25,"dt":null,"natural":false})");
  EXPECT_EQ(std::get<ScrollEvent>(scroll.body).dy, 2.25);
  EXPECT_FALSE(std::get<ScrollEvent>(scroll.body).dt);
  EXPECT_EQ(std::get<ScrollEvent>(scroll.body).natural, false);

  EXPECT_EQ(std::get<ClickEvent>(parse(R"({"event":"click","button":"right"})").body).button, PointerButton::Right);
  EXPECT_EQ(std::get<ClickEvent>(parse(R"({"event":"click","button":1})").body).button, PointerButton::Right);
  EXPECT_EQ(std::get<ClickEvent>(parse(R"({"event":"click","button":0})").body).button, PointerButton::Left);
  auto button = std::get<ButtonEvent>(parse(R"({"event":"button","button":"left","active":true})").body);
  EXPECT_EQ(button.button, PointerButton::Left);
  EXPECT_TRUE(button.active);
  EXPECT_EQ(std::get<SystemGestureEvent>(parse(R"({"event":"system_gesture","gesture":"space_right"})").body).gesture,
            SystemGesture::SpaceRight);
  EXPECT_EQ(std::get<SystemGestureEvent>(parse(R"({"event":"system_gesture","gesture":0})").body).gesture,
            SystemGesture::SpaceLeft);

  // Extra members are ignored; a reset never carries a sequence number.
  auto reset = parse(R"({"event":"reset","x":1,"seq":"not even a number"})");
  EXPECT_EQ(reset.kind(), EventKind::Reset);
  EXPECT_FALSE(reset.seq);
  EXPECT_EQ(parse(R"({"event":"click","button":"left","dx":"ignored"})").kind(), EventKind::Click);
}

TEST(TrackpadEventReader, RefusesWithADescriptionNamingTheProblem) {
  struct Case {
    const char* text;
    const char* names;  // a piece of the description
  } cases[] = {
      {R"([1,2])", "object"},
      {R"("move")", "object"},
      {R"({"dx":1})", "\"event\""},
      {R"({"event":7})", "\"event\""},
      {R"({"event":"tap"})", "\"tap\""},
      {R"({"event":"move","dx":1})", "\"dy\""},
      {R"({"event":"move","dx":"1","dy":0})", "\"dx\""},
      {R"({"event":"move","dx":null,"dy":0})", "\"dx\""},
      {R"({"event":"move","dx":1,"dy":0,"dt":"fast"})", "\"dt\""},
      {R"({"event":"move","dx":1,"dy":0,"profile":3})", "\"profile\""},
      {R"({"event":"move","dx":1,"dy":0,"seq":-1})", "\"seq\""},
      {R"({"event":"move","dx":1,"dy":0,"seq":1.5})", "\"seq\""},
      {R"({"event":"move","dx":1,"dy":0,"seq":18446744073709551616})", "\"seq\""},
      {R"({"event":"contact","fingers":2})", "\"active\""},
      {R"({"event":"contact","active":true,"fingers":300})", "\"fingers\""},
      {R"({"event":"contact","active":true,"fingers":-1})", "\"fingers\""},
      {R"({"event":"contact","active":true,"fingers":2.0})", "\"fingers\""},
      {R"({"event":"contact","active":1})", "\"active\""},
      {R"({"event":"scroll","dx":1,"dy":1,"natural":"yes"})", "\"natural\""},
      {R"({"event":"click"})", "\"button\""},
      {R"({"event":"click","button":"middle"})", "\"button\""},
      {R"({"event":"click","button":2})", "\"button\""},
      {R"({"event":"click","button":true})", "\"button\""},
      {R"({"event":"button","button":"left"})", "\"active\""},
      {R"({"event":"system_gesture","gesture":"mission_control"})", "\"gesture\""},
      {R"({"event":"system_gesture"})", "\"gesture\""},
  };
  for (const auto& c : cases) {
    auto v = support::parse_json(c.text);
    ASSERT_TRUE(v) << c.text;
    auto e = read_trackpad_event(*v);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().find(c.names), std::string::npos) << c.text << " -> " << e.error();
  }
  // The unknown kind is quoted safely and the known kinds are listed in order.
  auto e = read_trackpad_event(json{{"event", "ta\np"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().find('\n'), std::string::npos);
  EXPECT_NE(e.error().find(R"("contact", "move", "scroll", "click", "button", "system_gesture", "reset")"),
            std::string::npos)
      << e.error();
}

// The sequence filter, one source unless a case says otherwise. Each step is an event and
// whether it passes.
TEST(SequenceFilter, DropsStaleAndRepeatedNumbersPerSource) {
  struct Step {
    const char* source;
    const char* event;
    bool passes;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"unnumbered events always pass",
       {{"a", R"({"event":"move","dx":1,"dy":0})", true}, {"a", R"({"event":"move","dx":1,"dy":0})", true}}},
      {"an older move is dropped",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":5})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":7})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":6})", false}}},
      {"a late click passes once",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":5})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":7})", true},
        {"a", R"({"event":"click","button":"left","seq":6})", true},
        {"a", R"({"event":"click","button":"left","seq":6})", false},
        {"a", R"({"event":"click","button":"left","seq":7})", false},
        {"a", R"({"event":"button","button":"left","active":true,"seq":4})", false}}},
      {"a jump of 64 or more restarts the window",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":5})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":70})", true},
        {"a", R"({"event":"click","button":"left","seq":6})", false},
        {"a", R"({"event":"click","button":"left","seq":7})", true}}},
      {"a click 64 steps back is dropped, 63 passes",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":100})", true},
        {"a", R"({"event":"click","button":"left","seq":36})", false},
        {"a", R"({"event":"click","button":"left","seq":37})", true}}},
      {"seq 0 is dropped in every state",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":0})", false},
        {"a", R"({"event":"click","button":"left","seq":0})", false},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":3})", true},
        {"a", R"({"event":"click","button":"left","seq":0})", false}}},
      {"a touch with fingers restarts the numbering",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":500})", true},
        {"a", R"({"event":"contact","active":true,"fingers":2,"seq":1})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":2})", true}}},
      {"a contact without fingers does not",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":500})", true},
        {"a", R"({"event":"contact","active":true,"fingers":0,"seq":1})", false},
        {"a", R"({"event":"contact","active":true,"seq":1})", false}}},
      {"a reset forgets the window and always passes",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":500})", true},
        {"a", R"({"event":"reset"})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":1})", true}}},
      {"sources do not interfere",
       {{"a", R"({"event":"move","dx":1,"dy":0,"seq":10})", true},
        {"b", R"({"event":"move","dx":1,"dy":0,"seq":3})", true},
        {"a", R"({"event":"move","dx":1,"dy":0,"seq":11})", true},
        {"b", R"({"event":"move","dx":1,"dy":0,"seq":4})", true},
        {"b", R"({"event":"move","dx":1,"dy":0,"seq":4})", false}}},
  };
  for (const auto& c : cases) {
    SequenceWindows windows;
    int i = 0;
    for (const auto& step : c.steps) {
      TrackpadEvent e = parse(step.event);
      // A reset removes the source's window after passing; the worker does that, mirrored here.
      bool passed = windows.admit(step.source, e);
      if (e.kind() == EventKind::Reset) windows.remove(step.source);
      EXPECT_EQ(passed, step.passes) << c.what << ", step " << i;
      ++i;
    }
  }
}

TEST(SequenceFilter, WindowBitsFollowTheHighestNumber) {
  SequenceWindows w;
  auto numbered = [](const char* kind, std::uint64_t seq) {
    TrackpadEvent e = std::string(kind) == "click" ? TrackpadEvent{ClickEvent{}, seq} : TrackpadEvent{MoveEvent{}, seq};
    return e;
  };
  EXPECT_TRUE(w.admit("s", numbered("move", 10)));
  EXPECT_EQ(w.find("s")->highest, 10u);
  EXPECT_EQ(w.find("s")->seen, 1u);
  EXPECT_TRUE(w.admit("s", numbered("move", 13)));
  EXPECT_EQ(w.find("s")->seen, 0b1001u);
  EXPECT_TRUE(w.admit("s", numbered("click", 11)));
  EXPECT_EQ(w.find("s")->seen, 0b1101u);
  EXPECT_TRUE(w.admit("s", numbered("move", UINT64_MAX)));
  EXPECT_EQ(w.find("s")->seen, 1u);
  // A seq 0 creates the window without changing it.
  EXPECT_FALSE(w.admit("t", numbered("move", 0)));
  ASSERT_TRUE(w.find("t"));
  EXPECT_EQ(w.find("t")->highest, 0u);
  EXPECT_EQ(w.size(), 2u);
}

// The typed entry hands the worker exactly what the JSON entry reads from the event's JSON
// form: every kind, with its optional members present and absent.
TEST(TrackpadEventJson, ReadingTheJsonFormGivesTheEventBack) {
  const std::vector<TrackpadEvent> events = {
      {ContactEvent{true, 2, 0, 0}, 1},
      {ContactEvent{false, std::nullopt, -120.5, 33.25}, std::nullopt},
      {ContactEvent{false, 0, 0, 0}, UINT64_MAX},
      {MoveEvent{1.25, -0.5, std::nullopt, false}, 7},
      {MoveEvent{-3, 1e-9, 0.004, true}, std::nullopt},
      {MoveEvent{0, 0, -1, false}, 0},
      {ScrollEvent{0.5, -2, std::nullopt, std::nullopt}, 3},
      {ScrollEvent{0, 4, 0.016, true}, 4},
      {ScrollEvent{-1, 0, std::nullopt, false}, std::nullopt},
      {ClickEvent{PointerButton::Left}, 9},
      {ClickEvent{PointerButton::Right}, std::nullopt},
      {ButtonEvent{PointerButton::Right, true}, 10},
      {ButtonEvent{PointerButton::Left, false}, std::nullopt},
      {SystemGestureEvent{SystemGesture::SpaceLeft}, 11},
      {SystemGestureEvent{SystemGesture::SpaceRight}, std::nullopt},
      {ResetEvent{}, std::nullopt},
  };
  for (const auto& e : events) {
    const json form = trackpad_event_json(e);
    SCOPED_TRACE(form.dump());
    auto back = read_trackpad_event(form);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, e);
  }
  // A reset carries no number, in its JSON form or when read.
  const json reset = trackpad_event_json(TrackpadEvent{ResetEvent{}, 99});
  EXPECT_EQ(reset, (json{{"event", "reset"}}));
  EXPECT_EQ(*read_trackpad_event(reset), (TrackpadEvent{ResetEvent{}, std::nullopt}));
  EXPECT_EQ(trackpad_event_json(TrackpadEvent{MoveEvent{1, 2, std::nullopt, true}, 5}),
            (json{{"event", "move"}, {"dx", 1.0}, {"dy", 2.0}, {"profile", "optical"}, {"seq", 5}}));
}
