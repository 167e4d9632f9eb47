// The book of the listeners' connections: the newest past its peer's share of waiting
// connections is refused; at the waiting cap the peer that holds the most loses its oldest
// waiting connection; at the connection cap, or out of descriptors, the connection that made no
// progress longest goes, whatever it is doing; and the open-file limit the caps follow.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_net/connection_book.h"

namespace {

using server::ConnectionBook;

// Connections by name, each recording its own closing.
class Connections {
 public:
  explicit Connections(ConnectionBook::Limits limits) : book(ConnectionBook::create(limits)) {}
  // True when the book took it.
  bool enter(const std::string& name, const std::string& peer) {
    auto entry = book->enter(peer, [this, name] { closed.push_back(name); });
    if (!entry) return false;
    entries[name] = std::move(entry);
    return true;
  }
  ConnectionBook::Entry& operator[](const std::string& name) { return *entries.at(name); }
  void end(const std::string& name) { entries.erase(name); }

  std::shared_ptr<ConnectionBook> book;
  std::map<std::string, std::unique_ptr<ConnectionBook::Entry>> entries;
  std::vector<std::string> closed;
};

TEST(ConnectionBook, ThePeersShareRefusesTheNewest) {
  Connections c({.per_peer = 2, .waiting = 8, .connections = 8});
  ASSERT_TRUE(c.enter("a1", "10.0.0.2"));
  ASSERT_TRUE(c.enter("a2", "10.0.0.2"));
  EXPECT_FALSE(c.enter("a3", "10.0.0.2")) << "the peer's share";
  EXPECT_TRUE(c.enter("b1", "10.0.0.3")) << "another peer has its own";
  EXPECT_EQ(c.book->waiting_from("10.0.0.2"), 2u);

  c["a1"].stop_waiting();  // its request came in
  EXPECT_EQ(c.book->waiting_from("10.0.0.2"), 1u);
  EXPECT_TRUE(c.enter("a3", "10.0.0.2")) << "room again";
  EXPECT_FALSE(c["a1"].wait()) << "waiting for its next request is refused the same way";
  c["a2"].stop_waiting();
  EXPECT_TRUE(c["a1"].wait());
  EXPECT_TRUE(c.closed.empty()) << "refusing or ending a wait closes nothing";
  EXPECT_EQ(c.book->connections(), 4u) << "a connection that is not waiting is still in the book";
}

TEST(ConnectionBook, AtTheWaitingCapThePeerThatHoldsTheMostLosesItsOldestWait) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, std::string>> before;  // name, peer; entered in order
    std::vector<std::string> answered;                        // got their request in, then wait again
    std::string newcomer_peer;
    std::string closed;
  };
  const Case cases[] = {
      {"a newcomer from elsewhere",
       {{"a1", "10.0.0.2"}, {"b1", "10.0.0.3"}, {"a2", "10.0.0.2"}, {"a3", "10.0.0.2"}},
       {},
       "10.0.0.9",
       "a1"},
      {"a newcomer from the busiest peer itself",
       {{"a1", "10.0.0.2"}, {"b1", "10.0.0.3"}, {"a2", "10.0.0.2"}, {"a3", "10.0.0.2"}},
       {},
       "10.0.0.2",
       "a1"},
      {"the wait that began first, not the connection that came first",
       {{"a1", "10.0.0.2"}, {"a2", "10.0.0.2"}, {"b1", "10.0.0.3"}, {"a3", "10.0.0.2"}},
       {"a1"},
       "10.0.0.9",
       "a2"},
      {"of peers that hold as many, the one that waits longest",
       {{"b1", "10.0.0.3"}, {"a1", "10.0.0.2"}, {"a2", "10.0.0.2"}, {"b2", "10.0.0.3"}},
       {},
       "10.0.0.9",
       "b1"},
  };
  for (const auto& k : cases) {
    Connections c({.per_peer = 8, .waiting = 4, .connections = 16});
    for (const auto& [name, peer] : k.before) ASSERT_TRUE(c.enter(name, peer)) << k.why;
    for (const auto& name : k.answered) {
      c[name].stop_waiting();
      ASSERT_TRUE(c[name].wait()) << k.why;
    }
    ASSERT_TRUE(c.enter("newcomer", k.newcomer_peer)) << k.why << ": never refused at the waiting cap";
    EXPECT_EQ(c.closed, std::vector<std::string>{k.closed}) << k.why;
    EXPECT_EQ(c.book->waiting(), 4u) << k.why;
    EXPECT_EQ(c.book->connections(), 4u) << k.why << ": the one closed is out of the book";
    c.end(k.closed);  // its task ends later: nothing is counted twice
    EXPECT_EQ(c.book->connections(), 4u) << k.why;
  }
}

TEST(ConnectionBook, TheConnectionThatMadeNoProgressLongestMakesRoom) {
  Connections c({.per_peer = 8, .waiting = 8, .connections = 3});
  ASSERT_TRUE(c.enter("reader", "10.0.0.2"));
  ASSERT_TRUE(c.enter("writer", "10.0.0.2"));
  ASSERT_TRUE(c.enter("idle", "10.0.0.3"));
  c["reader"].stop_waiting();  // answering a request that the peer does not read
  c["writer"].stop_waiting();
  c["writer"].progress();
  c["reader"].progress();
  c["idle"].progress();
  c["writer"].progress();
  // The connection cap: the reader's last progress is the oldest now, busy or not.
  ASSERT_TRUE(c.enter("phone", "10.0.0.9"));
  EXPECT_EQ(c.closed, (std::vector<std::string>{"reader"}));
  EXPECT_EQ(c.book->connections(), 3u);
  c["reader"].progress();  // a late word from a connection already let go changes nothing
  EXPECT_FALSE(c["reader"].wait()) << "nor does it wait again";

  // Out of descriptors: the same rule, without a newcomer.
  EXPECT_TRUE(c.book->close_stalest());
  EXPECT_TRUE(c.book->close_stalest());
  EXPECT_EQ(c.closed, (std::vector<std::string>{"reader", "idle", "writer"})) << "the newest, the phone, stays";
  c["phone"].leave();  // upgraded: no longer the book's
  EXPECT_FALSE(c.book->close_stalest()) << "nothing left to close";
  EXPECT_EQ(c.closed.size(), 3u);
  EXPECT_EQ(c.book->waiting(), 0u);
  EXPECT_EQ(c.book->waiting_from("10.0.0.2"), 0u);
}

TEST(ConnectionBook, TheSoftOpenFileLimitIsRaisedToTheHardOneAndTheCapsFollow) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) GTEST_SKIP() << "a hard open-file limit of " << saved.rlim_max;
  rlimit lowered = saved;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto limits = ConnectionBook::default_limits();
  EXPECT_EQ(limits.waiting, 50u) << "half the limit";
  EXPECT_EQ(limits.connections, 75u) << "three quarters of the limit";
  server::raise_open_file_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raised.rlim_max, saved.rlim_max);
  EXPECT_EQ(ConnectionBook::default_limits().per_peer, 32u);
}

}  // namespace
