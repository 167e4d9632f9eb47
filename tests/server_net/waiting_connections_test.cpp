// The book of connections that have not sent a whole request: caps per peer and overall that
// refuse the newest, the oldest let go first, and the open-file limit they are measured by.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "server_net/waiting_connections.h"

namespace {

using server::WaitingConnections;

TEST(WaitingConnections, CapsRefuseTheNewestPerPeerAndOverall) {
  auto book = WaitingConnections::create({.per_peer = 2, .overall = 3});
  std::vector<std::string> closed;
  auto closer = [&closed](std::string name) { return [&closed, name] { closed.push_back(name); }; };
  auto a1 = book->begin("10.0.0.2", closer("a1"));
  auto a2 = book->begin("10.0.0.2", closer("a2"));
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(book->begin("10.0.0.2", closer("a3"))) << "the peer's cap";
  auto b1 = book->begin("10.0.0.3", closer("b1"));
  ASSERT_TRUE(b1) << "another peer has its own";
  EXPECT_FALSE(book->begin("10.0.0.4", closer("c1"))) << "the overall cap";
  EXPECT_EQ(book->waiting(), 3u);
  EXPECT_EQ(book->waiting_from("10.0.0.2"), 2u);

  a1.reset();  // its request came in
  EXPECT_EQ(book->waiting_from("10.0.0.2"), 1u);
  auto c1 = book->begin("10.0.0.4", closer("c1"));
  EXPECT_TRUE(c1) << "room again";
  EXPECT_TRUE(closed.empty()) << "refusing or ending a wait closes nothing";
}

TEST(WaitingConnections, TheOldestIsLetGoFirstAndOnlyOnce) {
  auto book = WaitingConnections::create({.per_peer = 8, .overall = 8});
  std::vector<std::string> closed;
  auto closer = [&closed](std::string name) { return [&closed, name] { closed.push_back(name); }; };
  auto first = book->begin("10.0.0.2", closer("first"));
  auto second = book->begin("10.0.0.3", closer("second"));
  auto third = book->begin("10.0.0.2", closer("third"));
  second.reset();
  EXPECT_TRUE(book->close_oldest());
  EXPECT_TRUE(book->close_oldest());
  EXPECT_FALSE(book->close_oldest()) << "none waits any more";
  EXPECT_EQ(closed, (std::vector<std::string>{"first", "third"})) << "an ended wait is not closed";
  EXPECT_EQ(book->waiting(), 0u);
  EXPECT_EQ(book->waiting_from("10.0.0.2"), 0u);
  first.reset();  // the connection ends after it was let go: nothing is counted twice
  third.reset();
  auto again = book->begin("10.0.0.2", closer("again"));
  EXPECT_TRUE(again);
  EXPECT_EQ(book->waiting(), 1u);
}

TEST(WaitingConnections, TheSoftOpenFileLimitIsRaisedToTheHardOneAndTheCapFollows) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) GTEST_SKIP() << "a hard open-file limit of " << saved.rlim_max;
  rlimit lowered = saved;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(WaitingConnections::default_limits().overall, 50u) << "half the limit";
  server::raise_open_file_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised.rlim_max, saved.rlim_max);
  EXPECT_EQ(WaitingConnections::default_limits().per_peer, 32u);
}

}  // namespace
