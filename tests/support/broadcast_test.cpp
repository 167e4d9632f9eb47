#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/async_wait.h"
#include "support/broadcast.h"

namespace asio = boost::asio;
using Text = support::Broadcast<std::string>;
using S = Text::Status;

TEST(Broadcast, SendFailsWithoutSubscribersAndMessageIsLost) {
  auto [tx, rx0] = Text::channel(4);
  { auto drop = std::move(rx0); }
  EXPECT_FALSE(tx.send("lost"));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().status, S::Empty);  // "lost" is not delivered to a later subscriber
  ASSERT_TRUE(tx.send("kept"));
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, S::Value);
  EXPECT_EQ(*r.item, "kept");
}

TEST(Broadcast, EverySubscriberGetsEachMessageInOrder) {
  auto [tx, rx1] = Text::channel(8);
  auto rx2 = tx.subscribe();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*tx.send(std::to_string(i)), 2u);
  for (auto* rx : {&rx1, &rx2})
    for (int i = 0; i < 5; ++i) {
      auto r = rx->try_recv();
      ASSERT_EQ(r.status, S::Value);
      EXPECT_EQ(*r.item, std::to_string(i));
    }
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenReadsOn) {
  auto [tx, rx] = Text::channel(3);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, S::Lagged);
  EXPECT_EQ(r.missed, 4u);  // 0..3 overwritten, 4..6 retained
  for (int i = 4; i < 7; ++i) {
    auto v = rx.try_recv();
    ASSERT_EQ(v.status, S::Value);
    EXPECT_EQ(*v.item, std::to_string(i));
  }
  EXPECT_EQ(rx.try_recv().status, S::Empty);
}

TEST(Broadcast, CloseDrainsThenReportsClosedForever) {
  auto [tx, rx] = Text::channel(4);
  ASSERT_TRUE(tx.send("last"));
  { auto gone = std::move(tx); }  // the last sender goes: the channel closes
  EXPECT_EQ(rx.try_recv().status, S::Value);
  EXPECT_EQ(rx.try_recv().status, S::Closed);
  EXPECT_EQ(rx.try_recv().status, S::Closed);
  // A blocking receive on a closed channel returns at once instead of waiting.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(5)).status, S::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

TEST(Broadcast, ExplicitCloseWithCopiesAlive) {
  auto [tx, rx] = Text::channel(4);
  auto copy = tx;
  copy.close();
  EXPECT_FALSE(tx.send("x"));
  EXPECT_EQ(rx.try_recv().status, S::Closed);
}

TEST(Broadcast, ConcurrentReceiversSeeEveryMessageOrLearnTheyLagged) {
  constexpr int kMessages = 20000, kReceivers = 6;
  auto [tx, rx0] = Text::channel(16);
  std::vector<Text::Receiver> rxs;
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  std::vector<std::uint64_t> got(kReceivers), missed(kReceivers);
  std::atomic<bool> order_ok{true};
  for (int i = 0; i < kReceivers; ++i)
    threads.emplace_back([&, i] {
      long last = -1;
      for (;;) {
        auto r = rxs[i].recv_for(std::chrono::seconds(10));
        if (r.status == S::Closed) break;
        if (r.status == S::Lagged) { missed[i] += r.missed; continue; }
        if (r.status == S::Empty) { order_ok = false; break; }  // a hang would be a fault
        long v = std::stol(*r.item);
        if (v <= last) order_ok = false;
        last = v;
        ++got[i];
      }
    });
  { auto drop = std::move(rx0); }
  for (int m = 0; m < kMessages; ++m) ASSERT_TRUE(tx.send(std::to_string(m)));
  tx.close();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(order_ok);
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(got[i] + missed[i], std::uint64_t(kMessages)) << i;
}

TEST(BroadcastAsync, CoroutineWakesOnSendAndEndsOnClose) {
  asio::io_context io;
  auto [tx, rx] = Text::channel(8);
  std::vector<std::string> seen;
  bool closed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await support::async_recv<std::string>(rx);
      if (r.status == S::Closed) { closed = true; co_return; }
      if (r.status == S::Value) seen.push_back(*r.item);
    }
  }, asio::detached);
  std::thread sender([tx = tx]() mutable {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)tx.send("m" + std::to_string(i));
    }
    tx.close();
  });
  { auto t = std::move(tx); }
  io.run_for(std::chrono::seconds(10));
  sender.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_TRUE(closed);
}

TEST(BroadcastAsync, WaitIsCancellable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = Text::channel(8);
  bool timer_won = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto which = co_await (support::wait_ready(rx) || t.async_wait(asio::use_awaitable));
    timer_won = which.index() == 1;
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(io.stopped());  // nothing left waiting after the cancellation
  // The cancelled registration is gone: a later send wakes nobody stale.
  EXPECT_TRUE(tx.send("after"));
}
