#include <gtest/gtest.h>

#include "fixtures/common.h"
#include "support/log.h"

TEST(LogEscape, OutsideTextCannotBreakTheLine) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},              // valid UTF-8 kept
      {"bad\xff", "bad\\xff"},                      // invalid byte escaped
      {"\xe2\x80\xa8sep", "\\xe2\\x80\\xa8sep"},  // U+2028 line separator
      {"\x7f", "\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::escape(c.in), c.out) << c.out;
}

TEST(LogRedact, SecretsAreNeverWhole) {
  std::string token(64, 'a');
  auto r = support::redact(token);
  EXPECT_EQ(r.find(token), std::string::npos);
  EXPECT_EQ(r.rfind("aaaaaa", 0), 0u);
  EXPECT_EQ(support::redact("123456"), "[redacted]");
}

TEST(LogLine, WritesTagThenMessage) {
  fixtures::LogCapture cap;
  support::log_line("[brisquell] ", "hello " + support::escape("x\ny"));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0], "[brisquell] hello x\\ny");
}
