// The worker thread as the server uses it: events handed to TrackpadInput::handle come out
// as helper lines or posted system events, on the real clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "fixtures/common.h"
#include "expected_motion.h"
#include "fixtures/fake_helper.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "trackpad/trackpad.h"
#include "trackpad/worker.h"

using namespace trackpad;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using trackpad_test::default_gain;
using trackpad_test::kSixtieth;
using trackpad_test::spread;

using fixtures::eventually;

json move(double dx, double dy) { return {{"type", "trackpad.event"}, {"event", "move"}, {"dx", dx}, {"dy", dy}, {"dt", kSixtieth}}; }

class WorkerThread : public ::testing::Test {
 protected:
  WorkerThread() {
    platform::sim_reset();
    platform::journal_clear();
  }
  ~WorkerThread() override { platform::sim_reset(); }

  // Drops the handle and waits for the thread to end, so nothing outlives the test.
  static void stop(StartedWorker& w) {
    w.input.reset();
    ASSERT_EQ(w.finished.wait_for(10s), std::future_status::ready);
  }
  static WorkerOptions without_helper() {
    WorkerOptions o;
    o.start_helper = [] { return std::unique_ptr<virtual_hid::HelperLink>(); };
    return o;
  }
  static std::size_t post_count() { return platform::journal_entries("cg.post").size(); }

  fixtures::LogCapture logs;
};

}  // namespace

TEST_F(WorkerThread, MovesArriveAsExactLinesAtTheHelperWhichIsReapedAtTheEnd) {
  fixtures::FakeHelper fake("ready");
  auto started = start_worker();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->input->handle(move(10, 0), "token-a"));
  const auto shares = spread(10 * default_gain(10, 0, kSixtieth), 4);
  auto lines = fake.wait_for_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], move_line(shares[i], 0)) << i;
  EXPECT_EQ(post_count(), 0u);

  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0].second, "") << "pointer mode has no argument";
  stop(*started);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[0].first)) << "the helper ends with the worker";
}

TEST_F(WorkerThread, WithoutAHelperMovesArePostedAsSystemEvents) {
  auto started = start_worker(without_helper());
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->input->handle(move(10, 0), "token-a"));
  EXPECT_TRUE(eventually([] { return post_count() == 4; }));
  const auto shares = spread(10 * default_gain(10, 0, kSixtieth), 4);
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_DOUBLE_EQ(posts[3]["x"].get<double>(), 960 + shares[0] + shares[1] + shares[2] + shares[3]);
  stop(*started);
}

TEST_F(WorkerThread, ReleaseStreamForgetsTheSourcesNumbering) {
  auto started = start_worker(without_helper());
  ASSERT_TRUE(started);
  auto& input = *started->input;
  json numbered = move(10, 0);
  numbered["seq"] = 50;
  ASSERT_TRUE(input.handle(numbered, "token-a"));
  ASSERT_TRUE(eventually([] { return post_count() == 4; }));
  numbered["seq"] = 1;
  ASSERT_TRUE(input.handle(numbered, "token-a"));  // older than 50: dropped
  input.release_stream("token-a");
  ASSERT_TRUE(input.handle(numbered, "token-a"));  // passes after the reset
  EXPECT_TRUE(eventually([] { return post_count() == 8; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(post_count(), 8u);
  stop(*started);
}

// The typed entry and the JSON entry give the same results: the same events from one source,
// numbered so that the sequence filter drops some of them, handed to one worker as events and
// to another as their JSON form, reach the helper as the same lines.
TEST_F(WorkerThread, TheTypedEntryBehavesLikeTheJsonEntry) {
  const std::vector<TrackpadEvent> events = {
      {MoveEvent{3, -1, 0.004, false}, 5},                    // one frame's share
      {ClickEvent{PointerButton::Left}, 7},
      {MoveEvent{3, -1, 0.004, false}, 6},                    // older, not a click: dropped
      {ClickEvent{PointerButton::Right}, 6},                  // an older click not seen yet passes
      {ClickEvent{PointerButton::Right}, 6},                  // seen: dropped
      {ClickEvent{PointerButton::Left}, 0},                   // 0: dropped
      {ButtonEvent{PointerButton::Right, true}, 8},
      {ContactEvent{true, 2, 0, 0}, 1},                       // restarts the numbering, releases the button
      {ClickEvent{PointerButton::Left}, 1},                   // seen: dropped
      {ClickEvent{PointerButton::Left}, 3},
      {ResetEvent{}, 99},                                     // forgets the numbering
      {ClickEvent{PointerButton::Right}, 1},
      {ClickEvent{PointerButton::Left}, std::nullopt},
  };
  const double g = default_gain(3, -1, 0.004);
  const std::vector<std::string> expected = {
      move_line(3 * g, -1 * g),
      R"({"button":"left","type":"click"})",
      R"({"button":"right","type":"click"})",
      R"({"active":true,"button":"right","type":"button"})",
      R"({"active":false,"button":"right","type":"button"})",
      R"({"button":"left","type":"click"})",
      R"({"button":"right","type":"click"})",
      R"({"button":"left","type":"click"})",
  };
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed entry" : "JSON entry");
    fixtures::FakeHelper fake("ready");
    auto started = start_worker();
    ASSERT_TRUE(started) << started.error();
    for (const auto& e : events) {
      auto r = typed ? started->input->handle_event(e, "phone") : started->input->handle(trackpad_event_json(e), "phone");
      ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(fake.wait_for_lines(expected.size()), expected);
    stop(*started);
    EXPECT_EQ(fake.lines(), expected);
  }

  // A worker that has stopped refuses both alike.
  WorkerOptions o;
  o.start_helper = []() -> std::unique_ptr<virtual_hid::HelperLink> { throw std::runtime_error("no helper"); };
  auto stopped = start_worker(o);
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->finished.wait_for(10s), std::future_status::ready);
  auto by_json = stopped->input->handle(trackpad_event_json(events[1]), "phone");
  auto by_event = stopped->input->handle_event(events[1], "phone");
  ASSERT_FALSE(by_json);
  ASSERT_FALSE(by_event);
  EXPECT_EQ(by_event.error(), by_json.error());
}

TEST_F(WorkerThread, HandleRefusesInvalidEventsWithTheirReason) {
  auto started = start_worker(without_helper());
  ASSERT_TRUE(started);
  auto r = started->input->handle(json{{"event", "move"}, {"dx", 1}}, "token-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("invalid trackpad event: ", 0), 0u);
  EXPECT_NE(r.error().find("\"dy\""), std::string::npos);
  EXPECT_FALSE(started->input->handle(json::array(), "token-a"));
  stop(*started);
}

TEST_F(WorkerThread, WorkerFailuresAreLoggedAndTheLoopGoesOn) {
  platform::sim_fail("cg.event_source_create", "no event source");
  platform::sim_set("permissions", {{"accessibility", false}});
  auto started = start_worker(without_helper());
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->input->handle(json{{"event", "click"}, {"button", 0}}, "token-a"));
  ASSERT_TRUE(started->input->handle(move(10, 0), "token-a"));
  EXPECT_TRUE(eventually([&] {
    return logs.contains(
        "[brisquell] trackpad worker failed: trackpad unavailable: the accessibility permission is not granted");
  }));

  platform::sim_set("permissions", {{"accessibility", true}});
  ASSERT_TRUE(started->input->handle(move(10, 0), "token-a"));
  EXPECT_TRUE(eventually([] { return !platform::journal_entries("inputsim.move").empty(); }));
  stop(*started);
}

TEST_F(WorkerThread, AWorkerThatStoppedMakesHandleFail) {
  WorkerOptions o;
  o.start_helper = []() -> std::unique_ptr<virtual_hid::HelperLink> { throw std::runtime_error("helper start blew up"); };
  auto started = start_worker(o);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.contains("[brisquell] trackpad worker stopped: helper start blew up"));
  auto r = started->input->handle(move(1, 1), "token-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trackpad worker unavailable: the trackpad worker has stopped");
  started->input->release_stream("token-a");  // ignored
}

TEST_F(WorkerThread, MotionDroppedByAFullQueueIsCountedAndReported) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  WorkerOptions o;
  o.queue_capacity = 8;
  o.start_helper = [gate]() -> std::unique_ptr<virtual_hid::HelperLink> {
    gate.wait();  // the worker is busy starting while the queue fills
    return nullptr;
  };
  auto started = start_worker(o);
  ASSERT_TRUE(started);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(started->input->handle(move(1, 0), "token-a"));
  ASSERT_TRUE(started->input->handle(json{{"event", "reset"}}, "token-a"));
  go.set_value();
  EXPECT_TRUE(eventually([&] { return logs.contains("[brisquell] trackpad queue full: dropped 13 motion events"); }));
  stop(*started);
}

TEST(EventQueueBound, DropsTheOldestMotionNeverOtherEvents) {
  auto item = [](EventKind k) {
    StreamTrackpadEvent e;
    e.source = "s";
    switch (k) {
      case EventKind::Move: e.event.body = MoveEvent{}; break;
      case EventKind::Scroll: e.event.body = ScrollEvent{}; break;
      case EventKind::Click: e.event.body = ClickEvent{}; break;
      case EventKind::Button: e.event.body = ButtonEvent{}; break;
      default: e.event.body = ResetEvent{}; break;
    }
    return e;
  };
  auto kinds = [](EventQueue& q) {
    std::vector<EventKind> out;
    StreamTrackpadEvent e;
    while (q.try_pop(e) == EventQueue::Pop::Item) out.push_back(e.event.kind());
    return out;
  };
  EventQueue q(3);
  ASSERT_TRUE(q.push(item(EventKind::Move)));
  ASSERT_TRUE(q.push(item(EventKind::Click)));
  ASSERT_TRUE(q.push(item(EventKind::Scroll)));
  ASSERT_TRUE(q.push(item(EventKind::Button)));  // the move makes room
  EXPECT_EQ(q.dropped_motion(), 1u);
  ASSERT_TRUE(q.push(item(EventKind::Reset)));  // then the scroll sample
  EXPECT_EQ(q.dropped_motion(), 2u);
  ASSERT_TRUE(q.push(item(EventKind::Move)));  // nothing to drop but itself
  EXPECT_EQ(q.dropped_motion(), 3u);
  auto full = q.push(item(EventKind::Click));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "the trackpad queue is full");
  EXPECT_EQ(kinds(q), (std::vector<EventKind>{EventKind::Click, EventKind::Button, EventKind::Reset}));

  ASSERT_TRUE(q.push(item(EventKind::Move)));
  q.close_senders();
  StreamTrackpadEvent e;
  EXPECT_EQ(q.try_pop(e), EventQueue::Pop::Item) << "what was queued is still delivered";
  EXPECT_EQ(q.try_pop(e), EventQueue::Pop::Closed);
  EXPECT_EQ(q.wait_pop(e, 1h), EventQueue::Pop::Closed);
  q.close_receiver();
  EXPECT_EQ(q.push(item(EventKind::Move)).error(), "the trackpad worker has stopped");
}

// Long runs of pushes and takes at several capacities, checked against a plain list kept by
// the rule: order kept, the oldest motion makes room, sources come out exactly as they went in
// (short and long ones mixed, so reused storage cannot leak an earlier text).
TEST(EventQueueBound, KeepsOrderAndSourcesThroughLongRunsOfPushesAndTakes) {
  const EventKind kKinds[] = {EventKind::Move, EventKind::Scroll, EventKind::Click, EventKind::Button, EventKind::Reset};
  for (std::size_t capacity : {1u, 3u, 17u, 40u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    EventQueue q(capacity);
    std::deque<std::pair<EventKind, std::string>> model;
    std::uint64_t model_dropped = 0;
    std::mt19937 rng(static_cast<unsigned>(capacity));
    for (int step = 0; step < 4000; ++step) {
      // More pushes than takes for a while, then the other way, so the queue fills and empties.
      const bool filling = (step / 300) % 2 == 0;
      if (rng() % 10 < (filling ? 7u : 3u)) {
        const EventKind kind = kKinds[rng() % 5];
        const std::size_t lengths[] = {0, 5, 40, 90};
        std::string source(lengths[rng() % 4], static_cast<char>('a' + step % 26));
        source += std::to_string(step);
        StreamTrackpadEvent e;
        e.source = source;
        switch (kind) {
          case EventKind::Move: e.event.body = MoveEvent{double(step), 0, std::nullopt, false}; break;
          case EventKind::Scroll: e.event.body = ScrollEvent{}; break;
          case EventKind::Click: e.event.body = ClickEvent{}; break;
          case EventKind::Button: e.event.body = ButtonEvent{}; break;
          default: e.event.body = ResetEvent{}; break;
        }
        const bool motion = kind == EventKind::Move || kind == EventKind::Scroll;
        bool accepted = true, stored = true;
        if (model.size() >= capacity) {
          auto oldest = std::find_if(model.begin(), model.end(), [](const auto& m) {
            return m.first == EventKind::Move || m.first == EventKind::Scroll;
          });
          if (oldest != model.end()) {
            model.erase(oldest);
            ++model_dropped;
          } else if (motion) {
            ++model_dropped;
            stored = false;
          } else {
            accepted = stored = false;
          }
        }
        if (stored) model.emplace_back(kind, source);
        const auto pushed = step % 2 ? q.push(e) : q.push(e.event, e.source);
        ASSERT_EQ(static_cast<bool>(pushed), accepted) << "step " << step;
      } else {
        StreamTrackpadEvent out;
        const auto got = step % 3 ? q.try_pop(out) : q.wait_pop(out, 0ms);
        if (model.empty()) {
          ASSERT_EQ(got, EventQueue::Pop::Empty) << "step " << step;
          continue;
        }
        ASSERT_EQ(got, EventQueue::Pop::Item) << "step " << step;
        EXPECT_EQ(out.event.kind(), model.front().first) << "step " << step;
        EXPECT_EQ(out.source, model.front().second) << "step " << step;
        model.pop_front();
      }
      ASSERT_EQ(q.size(), model.size()) << "step " << step;
      ASSERT_EQ(q.dropped_motion(), model_dropped) << "step " << step;
    }
  }
}

// A consumer that sleeps in wait_pop is woken for every item two producers hand over, however
// the pushes and its sleeps interleave: nothing is lost and each producer's order is kept.
TEST(EventQueueBound, ASleepingConsumerGetsEveryItemOfSeveralProducers) {
  constexpr int kPerProducer = 3000;
  EventQueue q(2 * kPerProducer);
  auto produce = [&q](std::string source) {
    for (int i = 1; i <= kPerProducer; ++i) {
      StreamTrackpadEvent e;
      e.event.body = ClickEvent{};
      e.event.seq = static_cast<std::uint64_t>(i);
      e.source = source;
      ASSERT_TRUE(q.push(e.event, e.source));
      if (i % 64 == 0) std::this_thread::sleep_for(50us);  // let the consumer fall asleep now and then
    }
  };
  auto consumer = std::async(std::launch::async, [&q] {
    std::map<std::string, std::uint64_t> last;
    int taken = 0;
    StreamTrackpadEvent out;
    while (taken < 2 * kPerProducer) {
      if (q.wait_pop(out, 1h) != EventQueue::Pop::Item) return false;
      if (*out.event.seq != last[out.source] + 1) return false;
      last[out.source] = *out.event.seq;
      ++taken;
    }
    return true;
  });
  std::thread a(produce, std::string(64, 'a'));
  std::thread b(produce, "b");
  a.join();
  b.join();
  const bool finished = consumer.wait_for(60s) == std::future_status::ready;
  if (!finished) q.close_senders();  // lets a consumer still asleep end
  EXPECT_TRUE(finished) << "the consumer was not woken for an item";
  EXPECT_TRUE(consumer.get());
}

// Producers outrun a consumer that takes at the same time, so the queue keeps filling and
// making room while items are being taken: every click arrives, each producer's items
// arrive in order with their own source, and every accepted item is either taken or
// counted as dropped motion.
TEST(EventQueueBound, ATakingConsumerAndFullQueueLoseOnlyCountedMotion) {
  constexpr int kPerProducer = 20000;
  constexpr std::size_t kCapacity = 7;
  EventQueue q(kCapacity);
  struct Sent {
    int accepted = 0;
    int clicks = 0;
  };
  auto produce = [&q](std::string source) {
    Sent sent;
    for (int i = 1; i <= kPerProducer; ++i) {
      TrackpadEvent e;
      const bool click = i % 5 == 0;
      if (click) e.body = ClickEvent{};
      else e.body = MoveEvent{double(i), 0, std::nullopt, false};
      e.seq = static_cast<std::uint64_t>(i);
      if (q.push(e, source)) {
        ++sent.accepted;
        sent.clicks += click;
      } else {
        EXPECT_TRUE(click) << "a move is never refused, it is dropped";
      }
    }
    return sent;
  };
  struct Got {
    std::map<std::string, std::uint64_t> last;
    std::map<std::string, int> taken, clicks;
    bool in_order = true;
    std::string stray;
  };
  auto consumer = std::async(std::launch::async, [&q] {
    Got got;
    StreamTrackpadEvent out;
    for (;;) {
      const auto r = q.wait_pop(out, 1h);
      if (r == EventQueue::Pop::Closed) return got;
      if (r != EventQueue::Pop::Item) continue;
      if (out.source != std::string(64, 'a') && out.source != "b") got.stray = out.source;
      if (!out.event.seq || *out.event.seq <= got.last[out.source]) got.in_order = false;
      got.last[out.source] = out.event.seq.value_or(0);
      ++got.taken[out.source];
      got.clicks[out.source] += out.event.kind() == EventKind::Click;
    }
  });
  auto a = std::async(std::launch::async, produce, std::string(64, 'a'));
  auto b = std::async(std::launch::async, produce, std::string("b"));
  const Sent sent_a = a.get(), sent_b = b.get();
  q.close_senders();
  ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready);
  const Got got = consumer.get();
  EXPECT_TRUE(got.in_order);
  EXPECT_EQ(got.stray, "");
  EXPECT_EQ(got.clicks.at(std::string(64, 'a')), sent_a.clicks);
  EXPECT_EQ(got.clicks.at("b"), sent_b.clicks);
  const int taken = got.taken.at(std::string(64, 'a')) + got.taken.at("b");
  EXPECT_EQ(static_cast<std::uint64_t>(sent_a.accepted + sent_b.accepted - taken), q.dropped_motion());
  EXPECT_EQ(q.size(), 0u);
}

TEST(WorkerLoop, DrainingStopsAtItsLimitAndAtTheFrameDeadline) {
  fixtures::ScopedManualClock clock;
  platform::sim_reset();
  TrackpadWorker worker(nullptr);
  EventQueue q;
  for (int i = 0; i < 100; ++i) {
    StreamTrackpadEvent e;
    e.event.body = MoveEvent{1, 0, std::nullopt, false};
    e.source = "s";
    ASSERT_TRUE(q.push(e));
  }
  const TimePoint now = support::steady_now();
  EXPECT_EQ(drain_before_frame(q, now + kFramePeriod, kDrainLimit, worker), 63u);
  EXPECT_EQ(q.size(), 37u);
  EXPECT_EQ(drain_before_frame(q, now, kDrainLimit, worker), 0u) << "the deadline has been reached";
  EXPECT_EQ(q.size(), 37u);
}

TEST(WorkerLoop, AfterTheLastSenderTheLoopRunsOneFinalFrameAndEnds) {
  fixtures::ScopedManualClock clock;  // frozen: no frame falls due on its own
  platform::sim_reset();
  platform::journal_clear();
  TrackpadWorker worker(nullptr);
  EventQueue q;
  StreamTrackpadEvent e;
  e.event.body = MoveEvent{10, 0, kSixtieth, false};
  e.source = "s";
  ASSERT_TRUE(q.push(e));
  q.close_senders();
  run_worker_loop(q, worker);  // returns only once the queue is closed and drained
  // The idle worker waited for the move and ran a frame step at once; the final frame
  // emitted the second share.
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 2u);
  const auto shares = spread(10 * default_gain(10, 0, kSixtieth), 4);
  EXPECT_DOUBLE_EQ(posts[1]["x"].get<double>(), 960 + shares[0] + shares[1]);
  EXPECT_EQ(worker.motion().motion_frames_left, 2);
  platform::sim_reset();
}

namespace {

// Voluntary context switches of the one live "orbalune-trackpad" thread of this process (how
// often it went to sleep), or none when there is not exactly one.
std::optional<long> trackpad_thread_sleeps() {
  std::optional<long> found;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "orbalune-trackp") continue;
    ++threads;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) found = std::stol(line.substr(24));
  }
  return threads == 1 ? found : std::nullopt;
}

long sleeps_during(std::chrono::milliseconds span) {
  auto before = trackpad_thread_sleeps();
  std::this_thread::sleep_for(span);
  auto after = trackpad_thread_sleeps();
  EXPECT_TRUE(before && after) << "one trackpad thread";
  return before && after ? *after - *before : -1;
}

}  // namespace

TEST_F(WorkerThread, AnIdleWorkerSleepsUntilTheNextEventAndAHeldButtonKeepsTheFrames) {
  auto started = start_worker(without_helper());
  ASSERT_TRUE(started);
  auto& input = *started->input;
  ASSERT_TRUE(input.handle(move(1, 0), "token-a"));
  ASSERT_TRUE(eventually([] { return post_count() >= 4; }));
  // A frame every 4 ms would be 75 sleeps in 300 ms; idle, the thread sleeps once and stays.
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(sleeps_during(300ms), 5);
  // A held button keeps the frames running (on a slow machine fewer than 75, never a handful).
  ASSERT_TRUE(input.handle(json{{"event", "button"}, {"button", "left"}, {"active", true}}, "token-a"));
  EXPECT_GT(sleeps_during(300ms), 10);
  ASSERT_TRUE(input.handle(json{{"event", "button"}, {"button", "left"}, {"active", false}}, "token-a"));
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(sleeps_during(300ms), 5);
  // The next event is applied at once: the pointer moves on.
  const auto before = post_count();
  ASSERT_TRUE(input.handle(move(1, 0), "token-a"));
  EXPECT_TRUE(eventually([&] { return post_count() >= before + 4; }));
  stop(*started);
}
