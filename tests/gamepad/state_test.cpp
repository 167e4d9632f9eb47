// Reading a controller state and the helper line it becomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gamepad/state.h"

namespace {

using nlohmann::json;

// A valid state with every axis; cases change one member.
json base() {
  return json::parse(
      R"({"type":"gamepad.state","buttons":["a","dpad_up"],"leftX":0,"leftY":0,"rightX":0,"rightY":0,"leftTrigger":0,"rightTrigger":0})");
}

struct ParseCase {
  const char* name;
  const char* member;
  const char* value;  // JSON text; null removes the member
  const char* error;  // "" when accepted
};

class ParseState : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseState, FirstFailureWins) {
  const ParseCase& c = GetParam();
  json m = base();
  if (c.value)
    m[c.member] = json::parse(c.value);
  else
    m.erase(c.member);
  auto r = gamepad::parse_state(m);
  if (*c.error == '\0') {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Members, ParseState,
    ::testing::Values(
        ParseCase{"NoButtons", "buttons", nullptr, "controller state is missing buttons"},
        ParseCase{"ButtonsNotArray", "buttons", R"("a")", "controller state is missing buttons"},
        ParseCase{"EmptyButtons", "buttons", "[]", ""},
        ParseCase{"EveryKnownButton", "buttons",
                  R"(["a","b","x","y","back","start","guide","dpad_up","dpad_down","dpad_left","dpad_right",
                      "left_stick","right_stick","left_bumper","right_bumper","reserved","a"])",
                  ""},
        ParseCase{"TriggerButton", "buttons", R"(["left_trigger"])", "controller state contains an unknown button"},
        ParseCase{"CapitalButton", "buttons", R"(["A"])", "controller state contains an unknown button"},
        ParseCase{"NonTextButton", "buttons", "[1]", "controller state contains an unknown button"},
        // The buttons are read before any axis.
        ParseCase{"ButtonBeforeAxis", "leftX", nullptr, "controller state is missing leftX"},
        ParseCase{"MissingRightTrigger", "rightTrigger", nullptr, "controller state is missing rightTrigger"},
        ParseCase{"TextAxis", "rightY", R"("0.5")", "controller state is missing rightY"},
        ParseCase{"NullAxis", "leftY", "null", "controller state is missing leftY"},
        ParseCase{"MinusOne", "leftX", "-1", ""},
        ParseCase{"One", "rightY", "1", ""},
        ParseCase{"OneFloat", "rightY", "1.0", ""},
        ParseCase{"JustAboveOne", "rightY", "1.0000001", "controller rightY is outside its valid range"},
        ParseCase{"BelowMinusOne", "rightX", "-1.5", "controller rightX is outside its valid range"},
        ParseCase{"NegativeTrigger", "leftTrigger", "-0.1", "controller leftTrigger is outside its valid range"},
        ParseCase{"HugeAxis", "leftY", "1e300", "controller leftY is outside its valid range"},
        ParseCase{"FullTrigger", "rightTrigger", "1", ""},
        ParseCase{"BadSeqIsNoError", "seq", R"("7")", "" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseState, AxesAreCheckedInOrder) {
  json m = base();
  m.erase("rightX");
  m["leftY"] = 2;
  auto r = gamepad::parse_state(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "controller leftY is outside its valid range");
  // A value that is not finite (as a state built from a datagram could carry) is refused.
  json n = base();
  n["leftX"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(gamepad::parse_state(n).error(), "controller leftX is outside its valid range");
  n["leftX"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(gamepad::parse_state(n).error(), "controller leftX is outside its valid range");
  EXPECT_EQ(gamepad::parse_state(json::array()).error(), "controller state is missing buttons");
}

TEST(ParseState, SequenceIsOnlyANonNegativeInteger) {
  struct Seq {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Seq cases[] = {
      {"0", 0},
      {"5", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // 2^64 reads as a float
      {"5.0", std::nullopt},
      {"-1", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Seq& s : cases) {
    json m = base();
    m["seq"] = json::parse(s.text);
    auto r = gamepad::parse_state(m);
    ASSERT_TRUE(r) << s.text;
    EXPECT_EQ(r->seq, s.expected) << s.text;
  }
  auto none = gamepad::parse_state(base());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->seq, std::nullopt);
  // A count built in code as a signed number still counts when it is not negative.
  json built = base();
  built["seq"] = std::int64_t{9};
  EXPECT_EQ(gamepad::parse_state(built)->seq, 9u);
}

TEST(HelperLine, FloatsWidenedAndKeysSorted) {
  json m = base();
  m["buttons"] = json::parse(R"(["b","a","b"])");
  m["leftX"] = 0.1;
  m["leftY"] = -1;
  m["rightTrigger"] = 1;
  m["rightX"] = 0.5;
  auto s = gamepad::parse_state(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(gamepad::helper_line(*s),
            R"({"buttons":["b","a","b"],"leftTrigger":0.0,"leftX":0.10000000149011612,"leftY":-1.0,)"
            R"("rightTrigger":1.0,"rightX":0.5,"rightY":0.0,"type":"gamepad"})");
  EXPECT_EQ(gamepad::helper_line(gamepad::GamepadState{}),
            R"({"buttons":[],"leftTrigger":0.0,"leftX":0.0,"leftY":0.0,"rightTrigger":0.0,"rightX":0.0,"rightY":0.0,"type":"gamepad"})");
}

}  // namespace
