#include <gtest/gtest.h>

#include "support/time.h"

using namespace std::chrono;

TEST(Timestamps, FormatIsUtcWithMilliseconds) {
  sys_days d = year{2026} / 1 / 2;
  auto t = d + hours(3) + minutes(4) + seconds(5) + milliseconds(67) + microseconds(999);
  EXPECT_EQ(support::format_timestamp(t), "2026-01-02T03:04:05.067Z");
  EXPECT_EQ(support::format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(support::file_timestamp(t), "20260102T030405.067Z");
}

TEST(Timestamps, ParseAcceptsTheFormAndRfc3339Variants) {
  sys_days d = year{2026} / 1 / 2;
  auto base = d + hours(3) + minutes(4) + seconds(5);
  struct Case { const char* text; std::optional<system_clock::time_point> expect; };
  const Case cases[] = {
      {"2026-01-02T03:04:05.067Z", base + milliseconds(67)},
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02T03:04:05.123456789Z", base + nanoseconds(123456789)},
      {"2026-01-02T05:04:05.000+02:00", base},
      {"2026-01-02T01:04:05-02:00", base},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05ZZ", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = support::parse_timestamp(c.text);
    ASSERT_EQ(r.has_value(), c.expect.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(duration_cast<nanoseconds>(*r - *c.expect).count(), 0) << c.text;
    }
  }
}

TEST(Timestamps, RoundTrip) {
  auto now = time_point_cast<milliseconds>(system_clock::now());
  auto back = support::parse_timestamp(support::format_timestamp(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}
