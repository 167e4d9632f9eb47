// The one wait on several sources (support::wait_any): a source that fires on another thread
// while the wait still registers, the deadline, cancellation, and what a finished wait leaves
// behind.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/dispatch_doubles.h"
#include "support/async_wait.h"
#include "support/ready_flag.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::WaitEnd;

namespace {

// A source whose registrations the test can see, with a hook that runs inside
// notify_when_ready (on the waiting coroutine's thread) with the waker just registered.
class TestSource final : public support::ReadyNotifier {
 public:
  std::function<void(const std::function<void()>& waker)> while_registering;

  std::uint64_t notify_when_ready(std::function<void()> waker) override {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
      pending_.insert(id);
    }
    if (while_registering) {
      while_registering(waker);
      std::lock_guard lock(mutex_);
      pending_.erase(id);  // it fired: nothing is left registered
    }
    return id;
  }
  bool cancel_notify(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    return pending_.erase(id) > 0;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::uint64_t registrations() {
    std::lock_guard lock(mutex_);
    return next_id_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::set<std::uint64_t> pending_;
};

// A runtime on `threads` threads for the test's waits.
struct Runtime {
  explicit Runtime(int threads) {
    for (int i = 0; i < threads; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    for (auto& t : runners) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
};

// How one wait ended: its value, or the error code it threw.
struct Outcome {
  std::optional<WaitEnd> end;
  boost::system::error_code error;
};

asio::awaitable<Outcome> wait_on(std::vector<support::ReadyNotifier*> sources,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 std::atomic<bool>* resumed = nullptr) {
  Outcome outcome;
  try {
    auto waiting = support::wait_any(sources, deadline);
    outcome.end = co_await std::move(waiting);
  } catch (const boost::system::system_error& e) {
    outcome.error = e.code();
  }
  if (resumed) resumed->store(true);
  co_return outcome;
}

// Starts a wait on `io` (with a cancellation slot from `cancel` when given) and returns its end.
std::future<Outcome> start_wait(asio::io_context& io, std::vector<support::ReadyNotifier*> sources,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                std::atomic<bool>* resumed = nullptr, asio::cancellation_signal* cancel = nullptr) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  auto finish = [done](std::exception_ptr e, Outcome o) {
    if (e) done->set_exception(e);
    else done->set_value(o);
  };
  if (cancel)
    asio::co_spawn(io, wait_on(std::move(sources), deadline, resumed), asio::bind_cancellation_slot(cancel->slot(), finish));
  else
    asio::co_spawn(io, wait_on(std::move(sources), deadline, resumed), finish);
  return result;
}

const auto kFar = std::chrono::steady_clock::now() + std::chrono::hours(1);

// A source fires on another thread while the wait still registers (before the sources after it
// are asked). The completion must wait until registering is over: the coroutine must not
// resume on the runtime's other thread meanwhile. To see it, the hook, after the firing thread
// has ended, posts a marker behind anything that firing posted and waits until the other
// thread has run it; the marker notes whether the coroutine had resumed by then.
TEST(WaitAny, ASourceFiringOnAnotherThreadWhileRegisteringCompletesAfterwards) {
  Runtime rt(2);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    TestSource before, firing, after;
    std::atomic<bool> resumed{false};
    std::atomic<bool> resumed_while_registering{false};
    firing.while_registering = [&](const std::function<void()>& waker) {
      std::thread([&waker] { waker(); }).join();
      fixtures::Gate marker;
      asio::post(rt.io, [&] {
        resumed_while_registering = resumed.load();
        marker.open();
      });
      EXPECT_TRUE(marker.wait()) << "the runtime's other thread did not run the marker";
    };
    // With and without a deadline, with and without a cancellation slot, and as the only source.
    asio::cancellation_signal cancel;
    std::vector<support::ReadyNotifier*> sources =
        round % 3 == 2 ? std::vector<support::ReadyNotifier*>{&firing}
                       : std::vector<support::ReadyNotifier*>{&before, &firing, &after};
    auto outcome = start_wait(rt.io, sources, round % 2 ? std::optional(kFar) : std::nullopt, &resumed,
                              round % 4 < 2 ? &cancel : nullptr);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto o = outcome.get();
    EXPECT_EQ(o.end, WaitEnd::ready) << o.error.message();
    ASSERT_FALSE(resumed_while_registering) << "resumed while the wait was still registering";
    // Everything registered was withdrawn; the sources after the firing one were still asked.
    EXPECT_EQ(before.pending() + after.pending(), 0u);
    if (sources.size() == 3) {
      EXPECT_EQ(after.registrations(), 1u);
    }
  }
}

// Cancellation requested while the wait registers (from a source's registration, on the
// coroutine's thread) is not lost: the wait ends with operation_aborted once registering is
// over. A cancellation of a wait in progress ends it the same way, and one requested before the
// wait began ends it at once; all withdraw everything.
TEST(WaitAny, CancellationEndsTheWaitAlsoWhenItComesWhileRegistering) {
  Runtime rt(1);
  {
    TestSource quiet;
    asio::cancellation_signal cancel;
    // Requests the cancellation from inside its registration.
    struct Hook final : support::ReadyNotifier {
      asio::cancellation_signal* cancel = nullptr;
      std::uint64_t notify_when_ready(std::function<void()>) override {
        cancel->emit(asio::cancellation_type::terminal);
        return 7;
      }
      bool cancel_notify(std::uint64_t) override { return true; }
    } emitting;
    emitting.cancel = &cancel;
    auto outcome = start_wait(rt.io, {&emitting, &quiet}, std::nullopt, nullptr, &cancel);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the cancellation was lost";
    auto o = outcome.get();
    EXPECT_FALSE(o.end);
    EXPECT_EQ(o.error, asio::error::operation_aborted);
    EXPECT_EQ(quiet.pending(), 0u);
  }
  {
    TestSource quiet;
    asio::cancellation_signal cancel;
    auto outcome = start_wait(rt.io, {&quiet}, kFar, nullptr, &cancel);
    // The registration is seen once the initiation has run; the emit is posted behind it.
    std::promise<void> emitted;
    asio::post(rt.io, [&] {
      EXPECT_EQ(quiet.pending(), 1u);
      cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    ASSERT_EQ(emitted.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto o = outcome.get();
    EXPECT_EQ(o.error, asio::error::operation_aborted);
    EXPECT_EQ(quiet.pending(), 0u);
  }
  {
    // Requested while the task was between two waits (no operation to end), in a task that
    // looks at cancellation only where it waits, as the cable link's tasks do: the next wait,
    // with or without a deadline and through a Waiter too, ends at once.
    TestSource quiet;
    asio::cancellation_signal cancel;
    auto task = [&]() -> asio::awaitable<std::vector<boost::system::error_code>> {
      co_await asio::this_coro::throw_if_cancelled(false);
      cancel.emit(asio::cancellation_type::terminal);
      std::vector<boost::system::error_code> ends;
      support::Waiter waiter(co_await asio::this_coro::executor);
      const std::array<support::ReadyNotifier*, 1> sources{&quiet};
      for (int kind = 0; kind < 3; ++kind) {
        try {
          if (kind == 0) (void)co_await support::wait_any(sources);
          if (kind == 1) (void)co_await support::wait_any(sources, kFar);
          if (kind == 2) (void)co_await waiter.wait_any(sources, kFar);
        } catch (const boost::system::system_error& e) {
          ends.push_back(e.code());
        }
      }
      co_return ends;
    };
    std::promise<std::vector<boost::system::error_code>> done;
    asio::co_spawn(rt.io, task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto ends) {
                     if (e) done.set_exception(e);
                     else done.set_value(std::move(ends));
                   }));
    auto ended = done.get_future();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "a wait slept through the earlier request";
    EXPECT_EQ(ended.get(), std::vector<boost::system::error_code>(3, asio::error::operation_aborted));
    EXPECT_EQ(quiet.pending(), 0u);
  }
}

TEST(WaitAny, DeadlineEndsAWaitNothingWakes) {
  Runtime rt(2);
  TestSource quiet, other;
  struct Case {
    const char* name;
    std::chrono::steady_clock::time_point deadline;
  };
  for (const Case& c : {Case{"passed", std::chrono::steady_clock::now() - 1s},
                        Case{"soon", std::chrono::steady_clock::now() + 20ms}}) {
    SCOPED_TRACE(c.name);
    auto outcome = start_wait(rt.io, {&quiet, nullptr, &other}, c.deadline);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto o = outcome.get();
    EXPECT_EQ(o.end, WaitEnd::deadline) << o.error.message();
    EXPECT_GE(std::chrono::steady_clock::now(), c.deadline);
    EXPECT_EQ(quiet.pending() + other.pending(), 0u);
  }
}

// A source that is ready at once, or one set from another thread, ends the wait before a far
// deadline; the finished wait leaves nothing armed on the runtime (its run ends).
TEST(WaitAny, AReadySourceEndsTheWaitAndLeavesNothingBehind) {
  support::ReadyFlag set_before, set_later;
  TestSource quiet;
  set_before.set();
  asio::io_context io;
  auto at_once = start_wait(io, {&quiet, &set_before}, kFar);
  auto later = start_wait(io, {&quiet, &set_later}, kFar);
  std::thread setter([&] { set_later.set(); });
  io.run();  // returns only when nothing is left: no timer still armed, no waker pending
  setter.join();
  EXPECT_EQ(at_once.get().end, WaitEnd::ready);
  EXPECT_EQ(later.get().end, WaitEnd::ready);
  EXPECT_EQ(quiet.pending(), 0u);
  EXPECT_TRUE(set_later.is_set());
}

// A flag armed again and again: a set of an earlier arming that comes late changes nothing,
// and a waker registered before the clear is still run by the set of the current one.
TEST(ReadyFlag, ClearedFlagIsSetOnlyByItsCurrentGeneration) {
  support::ReadyFlag flag;
  int woken = 0;
  ASSERT_NE(flag.notify_when_ready([&] { ++woken; }), 0u);
  const std::uint64_t first = flag.clear();
  const std::uint64_t second = flag.clear();
  flag.set(first);
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(woken, 0);
  flag.set(second);
  EXPECT_TRUE(flag.is_set());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(flag.notify_when_ready([&] { ++woken; }), 0u) << "ready now: nothing is kept";
  flag.clear();
  EXPECT_FALSE(flag.is_set());
  flag.set();
  EXPECT_TRUE(flag.is_set()) << "a plain set needs no generation";
}

// A Waiter used for wait after wait, as a writer's loop uses it: each wait ends as wait_any's
// would (sources set from another thread, a deadline that comes, the same deadline again once
// passed, another deadline, none), and nothing is left registered after any of them.
TEST(Waiter, WaitAfterWaitEndsAsWaitAnyWould) {
  Runtime rt(2);
  TestSource quiet;
  auto strand = asio::make_strand(rt.io);
  std::vector<std::unique_ptr<support::ReadyFlag>> flags;
  for (int i = 0; i < 4; ++i) flags.push_back(std::make_unique<support::ReadyFlag>());
  const auto passed = std::chrono::steady_clock::now() - 1s;
  const auto soon = std::chrono::steady_clock::now() + 30ms;
  struct Step {
    const char* name;
    support::ReadyFlag* set_by_other_thread;  // null: only the deadline can end it
    std::optional<std::chrono::steady_clock::time_point> deadline;
    WaitEnd expected;
  };
  const std::vector<Step> steps = {
      {"source, no deadline", flags[0].get(), std::nullopt, WaitEnd::ready},
      {"source before a far deadline", flags[1].get(), kFar, WaitEnd::ready},
      {"deadline soon", nullptr, soon, WaitEnd::deadline},
      {"the same deadline, passed", nullptr, soon, WaitEnd::deadline},
      {"another deadline, passed", nullptr, passed, WaitEnd::deadline},
      {"source again, no deadline", flags[2].get(), std::nullopt, WaitEnd::ready},
      {"source, far deadline again", flags[3].get(), kFar, WaitEnd::ready},
  };
  std::vector<std::thread> setters;  // only the coroutine adds to it, one wait at a time
  auto done = std::make_shared<std::promise<std::vector<WaitEnd>>>();
  auto ends = done->get_future();
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<std::vector<WaitEnd>> {
        support::Waiter waiter(co_await asio::this_coro::executor);
        std::vector<WaitEnd> out;
        for (const auto& step : steps) {
          std::vector<support::ReadyNotifier*> sources{&quiet};
          if (step.set_by_other_thread) {
            sources.push_back(step.set_by_other_thread);
            setters.emplace_back([flag = step.set_by_other_thread] { flag->set(); });
          }
          auto waiting = waiter.wait_any(sources, step.deadline);
          out.push_back(co_await std::move(waiting));
          EXPECT_EQ(quiet.pending(), 0u) << step.name;
        }
        co_return out;
      },
      [done](std::exception_ptr e, std::vector<WaitEnd> out) {
        if (e) done->set_exception(e);
        else done->set_value(std::move(out));
      });
  ASSERT_EQ(ends.wait_for(10s), std::future_status::ready);
  for (auto& t : setters) t.join();
  auto got = ends.get();
  ASSERT_EQ(got.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(got[i], steps[i].expected) << steps[i].name;
  EXPECT_GE(std::chrono::steady_clock::now(), soon);
}

// A coroutine suspended in a Waiter's wait belongs to the runtime: when the runtime goes, the
// coroutine is destroyed (and what its frame holds released), though its sources live on.
TEST(Waiter, ADroppedRuntimeDestroysTheWaitingCoroutine) {
  TestSource quiet;  // outlives the runtime, as a channel in the state does
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> waiting{false};
  {
    asio::io_context io;
    struct Release {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Release() { flag->store(true); }
    };
    asio::co_spawn(
        io,
        [&quiet, &waiting, released]() -> asio::awaitable<void> {
          Release release{released};
          support::Waiter waiter(co_await asio::this_coro::executor);
          const std::array<support::ReadyNotifier*, 1> one{&quiet};
          // One wait that its deadline ends, then one that nothing ends.
          waiting = true;
          auto first = waiter.wait_any(one, std::chrono::steady_clock::now() - 1s);
          (void)co_await std::move(first);
          auto second = waiter.wait_any(one);
          (void)co_await std::move(second);
        },
        asio::detached);
    for (int i = 0; i < 100000 && quiet.pending() == 0; ++i) io.poll();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(quiet.pending(), 1u) << "the second wait is registered";
    EXPECT_FALSE(released->load());
  }
  EXPECT_TRUE(released->load()) << "the suspended coroutine went with the runtime";
  EXPECT_EQ(quiet.pending(), 0u) << "and withdrew its registration";
}

}  // namespace

// Running continuations in place (support::RunHere): what a task on a strand wakes runs right
// where the task lets it, in the order posted; nothing kept is lost, and posts to anything else
// are left alone.
TEST(RunHere, RunsWhatIsPostedToItsStrandInOrderAndWhatThatPostsInTurn) {
  asio::io_context io;
  auto strand = support::new_strand_beneath(io.get_executor());
  auto other = support::new_strand_beneath(io.get_executor());
  std::vector<std::string> seen;
  asio::post(strand, [&] {
    {
      support::RunHere here(strand);
      support::post_continuation(strand, [&] {
        seen.push_back("first");
        support::post_continuation(strand, [&] { seen.push_back("posted by first"); });
      });
      support::post_continuation(other, [&] { seen.push_back("other strand"); });
      support::post_continuation(strand, [&] { seen.push_back("second"); });
      EXPECT_TRUE(seen.empty()) << "kept until run()";
      here.run();
      seen.push_back("after run");
    }
    support::post_continuation(strand, [&] { seen.push_back("queued as usual"); });
  });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "posted by first", "after run", "other strand",
                                            "queued as usual"}));
}

TEST(RunHere, WhatIsLeftWhenItGoesIsPostedToTheOneAroundItOrQueued) {
  asio::io_context io;
  auto strand = support::new_strand_beneath(io.get_executor());
  std::vector<std::string> seen;
  asio::post(strand, [&] {
    support::RunHere outer(strand);
    {
      support::RunHere inner(strand);
      support::post_continuation(strand, [&] { seen.push_back("left in inner"); });
    }
    support::post_continuation(strand, [&] { seen.push_back("run by outer"); });
    outer.run();
    support::post_continuation(strand, [&] { seen.push_back("left in outer"); });
  });
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"left in inner", "run by outer", "left in outer"}));
}
