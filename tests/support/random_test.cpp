#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/random.h"

TEST(Random, UuidAndTokenShapes) {
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = support::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    EXPECT_TRUE(seen.insert(u).second);
    auto t = support::new_token();
    EXPECT_TRUE(support::is_token_shaped(t)) << t;
    EXPECT_EQ(t[12], '4');
    EXPECT_EQ(t[44], '4');
  }
  EXPECT_FALSE(support::is_token_shaped(std::string(64, 'A')));
  EXPECT_FALSE(support::is_token_shaped(std::string(63, 'a')));
  EXPECT_EQ(support::random_hex(16).size(), 32u);
}

TEST(Random, BetweenStaysInRangeAndCoversIt) {
  // Six-digit PIN range: every draw inside, both halves reached.
  bool low = false, high = false;
  for (int i = 0; i < 5000; ++i) {
    auto v = support::random_between(100000, 999999);
    ASSERT_GE(v, 100000u);
    ASSERT_LE(v, 999999u);
    if (v < 550000) low = true; else high = true;
  }
  EXPECT_TRUE(low && high);
  EXPECT_EQ(support::random_between(5, 5), 5u);
  EXPECT_EQ(support::random_below(1), 0u);
}

TEST(Random, SmallRangeIsUniform) {
  // Chi-squared over 10 buckets with 20,000 draws; the 99.99% critical value for 9 degrees of
  // freedom is 33.7, so a correct generator fails this about once in ten thousand runs.
  constexpr int n = 20000, k = 10;
  int counts[k] = {};
  for (int i = 0; i < n; ++i) ++counts[support::random_below(k)];
  double chi = 0;
  for (int c : counts) chi += (c - n / k) * double(c - n / k) / (n / k);
  EXPECT_LT(chi, 33.7);
}
