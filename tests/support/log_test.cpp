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

// A line that repeats as fast as a device can send is written once a second per kind, with the
// count of what was held back.
TEST(LogLimiter, HoldsBackRepeatsAndReportsTheirCount) {
  fixtures::ScopedManualClock clock;
  fixtures::LogCapture cap;
  {
    support::LogLimiter limiter;
    for (int i = 0; i < 5; ++i) limiter.log("state failed", "[brisquell] ", "state failed: " + std::to_string(i));
    limiter.log("event failed", "[brisquell] ", "event failed: other kind");  // a kind of its own
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[brisquell] state failed: 0", "[brisquell] event failed: other kind"}));

    clock->advance(std::chrono::milliseconds(999));
    limiter.log("state failed", "[brisquell] ", "state failed: 5");  // still within the second
    clock->advance(std::chrono::milliseconds(1));
    limiter.log("state failed", "[brisquell] ", "state failed: 6");
    limiter.log("state failed", "[brisquell] ", "state failed: 7");
    EXPECT_EQ(cap.lines().back(), "[brisquell] state failed: 6 (5 more like this held back)");

    clock->advance(std::chrono::seconds(5));
    limiter.log("state failed", "[brisquell] ", "state failed: 8");
    EXPECT_EQ(cap.lines().back(), "[brisquell] state failed: 8 (1 more like this held back)");
    clock->advance(std::chrono::seconds(1));
    limiter.log("state failed", "[brisquell] ", "state failed: 9");
    EXPECT_EQ(cap.lines().back(), "[brisquell] state failed: 9");
    limiter.log("state failed", "[brisquell] ", "state failed: 10");
    EXPECT_EQ(cap.lines().size(), 5u);
  }
  // What was still held back is told when the limiter goes.
  EXPECT_EQ(cap.lines().size(), 6u);
  EXPECT_EQ(cap.lines().back(), "[brisquell] state failed: 1 more held back");
}
