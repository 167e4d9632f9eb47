// Decoding command lines: what is accepted, with which values, and what fails as a whole.
#include <gtest/gtest.h>

#include "helper/command.h"

using keelhid::decode_command;

TEST(KeelhidCommand, DecodesEveryFieldOfValidLines) {
  auto move = decode_command(R"({"type":"move","dx":3.5,"dy":-1})");
  ASSERT_TRUE(move) << move.error();
  EXPECT_EQ(move->type, "move");
  EXPECT_EQ(move->dx, 3.5);
  EXPECT_EQ(move->dy, -1.0);
  EXPECT_FALSE(move->button);

  auto kb = decode_command(R"({"keys":[4,5],"modifiers":2,"type":"keyboard"})");
  ASSERT_TRUE(kb) << kb.error();
  EXPECT_EQ(kb->modifiers, 2);
  EXPECT_EQ(kb->keys, (std::vector<std::uint8_t>{4, 5}));

  auto pad = decode_command(
      R"({"type":"gamepad","buttons":["a","dpad_up"],"leftX":0.5,"leftY":-1,"rightX":0,"rightY":1e-3,)"
      R"("leftTrigger":0.25,"rightTrigger":1})");
  ASSERT_TRUE(pad) << pad.error();
  EXPECT_EQ(pad->buttons, (std::vector<std::string>{"a", "dpad_up"}));
  EXPECT_EQ(pad->left_x, 0.5);
  EXPECT_EQ(pad->left_y, -1.0);
  EXPECT_EQ(pad->right_x, 0.0);
  EXPECT_EQ(pad->right_y, 1e-3);
  EXPECT_EQ(pad->left_trigger, 0.25);
  EXPECT_EQ(pad->right_trigger, 1.0);

  auto button = decode_command(R"({"type":"button","button":"right","active":true,"usage":233})");
  ASSERT_TRUE(button) << button.error();
  EXPECT_EQ(button->button, "right");
  EXPECT_EQ(button->active, true);
  EXPECT_EQ(button->usage, 233);
}

TEST(KeelhidCommand, AcceptsUnknownKeysNullsAndIntegralNumbers) {
  struct Case {
    const char* line;
    std::optional<std::uint8_t> modifiers;
    std::optional<std::uint16_t> usage;
  };
  const Case cases[] = {
      {R"({"type":"move","dx":1,"extra":{"a":1}})", std::nullopt, std::nullopt},
      {R"({"type":"move","dx":null,"keys":null,"buttons":null,"active":null})", std::nullopt, std::nullopt},
      {R"({"type":"x","modifiers":2.0,"usage":1e2})", 2, 100},
      {R"({"type":"x","modifiers":255,"usage":65535})", 255, 65535},
      {R"({"type":"x","modifiers":-0,"usage":0})", 0, 0},
      {R"(  {"type":"x"}  )", std::nullopt, std::nullopt},
      {"{\"type\":\"x\"}\r", std::nullopt, std::nullopt},
      {R"({"type":"","Type":5,"DX":"a"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_command(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    EXPECT_EQ(r->modifiers, c.modifiers) << c.line;
    EXPECT_EQ(r->usage, c.usage) << c.line;
  }
  auto nulls = decode_command(R"({"type":"move","dx":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->dx);
}

TEST(KeelhidCommand, RefusesTheWholeLine) {
  struct Case {
    const char* line;
    const char* mentions;  // part of the description
  };
  const Case cases[] = {
      {"", "invalid JSON"},
      {"not json", "invalid JSON"},
      {R"({"type":"move")", "invalid JSON"},
      {R"({"type":"move"} {"type":"move"})", "invalid JSON"},
      {"[1,2]", "JSON object"},
      {"\"move\"", "JSON object"},
      {"null", "JSON object"},
      {"{}", "missing field \"type\""},
      {R"({"type":null})", "missing field \"type\""},
      {R"({"type":5})", "\"type\" must be a string"},
      {R"({"type":"move","dx":"3"})", "\"dx\" must be a number"},
      {R"({"type":"move","dy":true})", "\"dy\" must be a number"},
      {R"({"type":"click","button":1})", "\"button\" must be a string"},
      {R"({"type":"button","active":1})", "\"active\" must be a boolean"},
      {R"({"type":"keyboard","modifiers":256})", "\"modifiers\" must be an integer from 0 to 255"},
      {R"({"type":"keyboard","modifiers":-1})", "\"modifiers\" must be an integer from 0 to 255"},
      {R"({"type":"keyboard","modifiers":1.5})", "\"modifiers\" must be a whole number"},
      {R"({"type":"keyboard","modifiers":"2"})", "\"modifiers\" must be an integer"},
      {R"({"type":"keyboard","keys":4})", "\"keys\" must be a list"},
      {R"({"type":"move","dx":1,"keys":[300]})", "\"keys\" entry 0 must be an integer from 0 to 255"},
      {R"({"type":"keyboard","keys":[4,null]})", "\"keys\" entry 1 must be an integer"},
      {R"({"type":"keyboard","keys":[4,2.5]})", "\"keys\" entry 1 must be a whole number"},
      {R"({"type":"consumer","usage":65536})", "\"usage\" must be an integer from 0 to 65535"},
      {R"({"type":"consumer","usage":18446744073709551616})", "\"usage\" must be an integer from 0 to 65535"},
      {R"({"type":"gamepad","buttons":"a"})", "\"buttons\" must be a list of strings"},
      {R"({"type":"gamepad","buttons":["a",1]})", "\"buttons\" entry 1 must be a string"},
      {R"({"type":"gamepad","leftTrigger":[0]})", "\"leftTrigger\" must be a number"},
      {R"({"type":"gamepad","rightY":{}})", "\"rightY\" must be a number"},
      {R"({"type":"move","dx":1e400})", "invalid JSON"},
      {R"({"type":"move","type":"scroll"})", "duplicate key"},
      {"{\"type\":\"move\xff\"}", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = decode_command(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << c.line << " -> " << r.error();
  }
}
