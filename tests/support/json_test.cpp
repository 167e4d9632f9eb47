#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json.h"

using support::json;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  struct Case { const char* text; bool ok; };
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"x":1,"x":1}})", false},
      {R"([{"x":1},{"x":2}])", true},           // same key in sibling objects is fine
      {R"({"a":{"x":1},"b":{"x":1}})", true},
      {R"([{"k":1,"k":1}])", false},
      {R"({"a":1,})", false},                    // syntax
      {R"({"a":1} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = support::parse_json_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(support::parse_json_strict(R"({"a":1,"a":2})").error(), "duplicate key \"a\"");
  // The lenient reader keeps the last value.
  EXPECT_EQ((*support::parse_json(R"({"a":1,"a":2})"))["a"], 2);
}

TEST(StrictJson, BuildsTheSameValuesAndSyntaxErrorsAsTheLenientReader) {
  const char* docs[] = {
      R"(null)", R"(true)", R"(-0.5e3)", R"(18446744073709551615)", R"(-9223372036854775808)", R"("\u00e9\ud83d\ude00")",
      R"([])", R"({})", R"([[[{"a":[1,{"b":{}}]}]],[],{"c":null}])",
      R"({"z":{"y":{"x":[true,false,"s",1.25]}},"a":[{"k":1},{"k":2}],"m":-3})",
      // syntax errors: the sentence must be the lenient reader's
      R"({"a":1,})", R"([1,2)", R"({"a" 1})", R"(tru)", R"("\x")", R"([1] [2])", "",
  };
  for (const char* d : docs) {
    auto lenient = support::parse_json(d);
    auto strict = support::parse_json_strict(d);
    ASSERT_EQ(strict.has_value(), lenient.has_value()) << d;
    if (lenient) {
      EXPECT_EQ(*strict, *lenient) << d;
      auto ordered = support::parse_ordered_json_strict(d);
      ASSERT_TRUE(ordered) << d;
      EXPECT_EQ(support::json::parse(support::dump_compact(*ordered)), *lenient) << d;
    } else {
      EXPECT_EQ(strict.error(), lenient.error()) << d;
    }
  }
}

TEST(StrictJson, OrderedVariantKeepsDeclaredOrderAndRefusesDuplicates) {
  auto r = support::parse_ordered_json_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(support::dump_compact(*r), R"({"z":1,"a":2})");
  EXPECT_FALSE(support::parse_ordered_json_strict(R"({"z":1,"z":2})"));
}

TEST(StrictJson, TypedGettersRefuseMissingAndWrongTypes) {
  json o = json::parse(R"({"s":"x","b":true,"n":1.5,"i":7,"neg":-3,"big":18446744073709551615,"nul":null})");
  EXPECT_EQ(*support::get_string(o, "s"), "x");
  EXPECT_EQ(support::get_string(o, "b").error(), "field \"b\" must be a string");
  EXPECT_EQ(support::get_string(o, "missing").error(), "missing field \"missing\"");
  EXPECT_TRUE(*support::get_bool(o, "b"));
  EXPECT_FALSE(support::get_bool(o, "s"));
  EXPECT_DOUBLE_EQ(*support::get_number(o, "n"), 1.5);
  EXPECT_FALSE(support::get_number(o, "s"));
  EXPECT_EQ(*support::get_integer(o, "i"), 7);
  EXPECT_EQ(*support::get_integer(o, "neg"), -3);
  EXPECT_FALSE(support::get_integer(o, "n"));    // fractional
  EXPECT_FALSE(support::get_integer(o, "big"));  // out of range
  EXPECT_FALSE(support::get_string(json::array(), "s"));

  EXPECT_FALSE(support::get_optional_string(o, "nul")->has_value());
  EXPECT_FALSE(support::get_optional_string(o, "absent")->has_value());
  EXPECT_FALSE(support::get_optional_string(o, "n"));
  EXPECT_EQ(**support::get_optional_bool(o, "b"), true);
  EXPECT_FALSE(support::get_optional_number(o, "s"));
}

TEST(JsonWriting, GenericValuesSortKeysAndFloatsWidenExactly) {
  json o;
  o["zeta"] = 1;
  o["Alpha"] = 2;
  o["alpha"] = 3;
  EXPECT_EQ(support::dump_compact(o), R"({"Alpha":2,"alpha":3,"zeta":1})");
  EXPECT_EQ(support::dump_compact(support::float_value(0.1f)), "0.10000000149011612");
  // Invalid UTF-8 is replaced instead of throwing.
  json bad = std::string("a\xff");
  EXPECT_NO_THROW(support::dump_compact(bad));
}
