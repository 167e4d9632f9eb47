// The payload channel between a link and its session: bounded FIFO, both closing directions,
// and waiting senders and receivers on threads and in coroutines.
#include "cable_transport/payload_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cable_transport::Payload;
using cable_transport::payload_channel;
using cable_transport::PayloadReceiver;
using cable_transport::PayloadSender;

Payload p(std::uint8_t v) { return Payload{v}; }

TEST(PayloadChannel, KeepsOrderAndRefusesBeyondCapacity) {
  auto [tx, rx] = payload_channel(2);
  Payload a = p(1), b = p(2), c = p(3);
  EXPECT_EQ(tx.try_send(a), PayloadSender::TrySend::sent);
  EXPECT_EQ(tx.try_send(b), PayloadSender::TrySend::sent);
  EXPECT_EQ(tx.try_send(c), PayloadSender::TrySend::full);
  EXPECT_EQ(c, p(3)) << "a refused payload stays with the caller";
  EXPECT_EQ(rx.try_recv().payload, p(1));
  EXPECT_EQ(tx.try_send(c), PayloadSender::TrySend::sent);
  EXPECT_EQ(rx.try_recv().payload, p(2));
  EXPECT_EQ(rx.try_recv().payload, p(3));
  EXPECT_EQ(rx.try_recv().status, PayloadReceiver::Status::empty);
}

TEST(PayloadChannel, LastSenderGoneDrainsThenCloses) {
  auto [tx, rx] = payload_channel(4);
  PayloadSender second = tx;
  ASSERT_TRUE(tx.blocking_send(p(7)));
  tx = {};
  EXPECT_EQ(rx.try_recv().payload, p(7));
  EXPECT_EQ(rx.try_recv().status, PayloadReceiver::Status::empty) << "one sender is still there";
  ASSERT_TRUE(second.blocking_send(p(8)));
  second = {};
  EXPECT_EQ(rx.try_recv().payload, p(8)) << "what was buffered is still delivered";
  EXPECT_EQ(rx.try_recv().status, PayloadReceiver::Status::closed);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(PayloadChannel, ReceiverGoneFailsSendersIncludingOneWaitingForRoom) {
  auto [tx, rx] = payload_channel(1);
  ASSERT_TRUE(tx.blocking_send(p(1)));
  auto waiting = std::async(std::launch::async, [&tx] { return tx.blocking_send(p(2)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the channel is full";
  { PayloadReceiver gone = std::move(rx); }
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(tx.closed());
  Payload x = p(3);
  EXPECT_EQ(tx.try_send(x), PayloadSender::TrySend::closed);
}

TEST(PayloadChannel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = payload_channel(1);
  ASSERT_TRUE(tx.blocking_send(p(1)));
  auto waiting = std::async(std::launch::async, [&tx] { return tx.blocking_send(p(2)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(rx.blocking_recv(), p(1));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(rx.blocking_recv(), p(2));
}

TEST(PayloadChannel, TimedReceiveReportsEmpty) {
  auto [tx, rx] = payload_channel(1);
  auto r = rx.blocking_recv_for(30ms);
  EXPECT_EQ(r.status, PayloadReceiver::Status::empty);
}

TEST(PayloadChannel, CoroutinesOnBothEndsAcrossThreads) {
  asio::io_context io;
  auto [tx, rx] = payload_channel(3);
  constexpr int kCount = 2000;
  auto producer = [](PayloadSender tx) -> asio::awaitable<int> {
    int sent = 0;
    for (int i = 0; i < kCount; ++i) {
      Payload payload{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      const bool accepted = co_await tx.send(std::move(payload));
      if (accepted) ++sent;
    }
    co_return sent;
  };
  auto consumer = [](PayloadReceiver rx) -> asio::awaitable<int> {
    int expected = 0;
    for (;;) {
      auto payload = co_await rx.recv();
      if (!payload) break;
      if ((*payload)[0] != static_cast<std::uint8_t>(expected) || (*payload)[1] != static_cast<std::uint8_t>(expected >> 8))
        co_return -1;
      ++expected;
    }
    co_return expected;
  };
  auto sent = asio::co_spawn(io, producer(std::move(tx)), asio::use_future);
  auto got = asio::co_spawn(io, consumer(std::move(rx)), asio::use_future);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  a.join();
  b.join();
  EXPECT_EQ(sent.get(), kCount);
  EXPECT_EQ(got.get(), kCount) << "every payload arrives once, in order";
}

TEST(PayloadChannel, ThreadSenderWakesCoroutineReceiver) {
  asio::io_context io;
  auto [tx, rx] = payload_channel(1);
  auto got = asio::co_spawn(
      io, [](PayloadReceiver rx) -> asio::awaitable<std::optional<Payload>> { co_return co_await rx.recv(); }(std::move(rx)),
      asio::use_future);
  // Runs the receiver until it waits (nothing more is ready to run): it is suspended in recv.
  io.poll();
  ASSERT_EQ(got.wait_for(0s), std::future_status::timeout);
  std::thread sender([&tx] { EXPECT_TRUE(tx.blocking_send(p(9))); });
  io.run();  // until the receiver, woken from the sender's thread, has finished
  sender.join();
  EXPECT_EQ(got.get(), p(9));
}

TEST(PayloadChannel, ReceiverGoneFailsACoroutineWaitingForRoom) {
  asio::io_context io;
  auto [tx, rx] = payload_channel(1);
  ASSERT_TRUE(tx.blocking_send(p(1)));
  auto sent = asio::co_spawn(
      io, [](PayloadSender tx) -> asio::awaitable<bool> { co_return co_await tx.send(p(2)); }(tx), asio::use_future);
  io.poll();
  ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the channel is full: the sender waits";
  std::thread receiver_gone([rx = std::move(rx)]() mutable { PayloadReceiver gone = std::move(rx); });
  receiver_gone.join();
  io.run();
  EXPECT_FALSE(sent.get());
}

TEST(PayloadChannel, CancelledReceiveLeavesThePayloadForTheNextOne) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = payload_channel(2);
  auto body = [](PayloadReceiver& rx) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;  // the timer won; the receive was cancelled
  };
  auto timed_out = asio::co_spawn(io, body(rx), asio::use_future);
  io.run();
  EXPECT_TRUE(timed_out.get());
  ASSERT_TRUE(tx.blocking_send(p(5)));
  EXPECT_EQ(rx.try_recv().payload, p(5));
}

}  // namespace
