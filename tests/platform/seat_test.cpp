// The simulated seat: event taps on a thread of their own that runs its loop, events injected
// and posted from the test thread, event data and the seat's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures/common.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"

namespace cg = platform::cg;

namespace {

constexpr std::uint64_t kPointerMask = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 10) | (1u << 11);
constexpr std::uint64_t kSystemMask = std::uint64_t{1} << 14;

enum class Act { Keep, Drop, MoveRight };

struct TapPlan {
  cg::TapLocation level;
  std::uint64_t mask;
  Act act;
  std::string name;
};

// Taps made, served and released on one thread that runs its loop in short slices, as the
// capture thread does; what each tap saw is recorded, with the x it saw.
class TapThread {
 public:
  explicit TapThread(std::vector<TapPlan> plans) : plans_(std::move(plans)) {
    thread_ = std::thread([this] { body(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~TapThread() {
    running_ = false;
    thread_.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::thread::id callback_thread() {
    std::lock_guard lock(mutex_);
    return callback_thread_;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void body() {
    auto loop = cg::run_loop_current();
    std::vector<cg::EventTapRef> taps;
    std::vector<cg::RunLoopSourceRef> sources;
    for (const auto& plan : plans_) {
      auto tap = cg::tap_create(plan.level, plan.mask, [this, plan](cg::EventType, cg::Event& e) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(plan.name + "@" + std::to_string(static_cast<int>(e.location.x)));
          callback_thread_ = std::this_thread::get_id();
        }
        if (plan.act == Act::Drop) return cg::TapDecision::Drop;
        if (plan.act == Act::MoveRight) e.location.x += 100;
        return cg::TapDecision::Keep;
      });
      auto source = cg::run_loop_source_create(**tap);
      cg::run_loop_add_source(*loop, **source);
      taps.push_back(std::move(*tap));
      sources.push_back(std::move(*source));
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    while (running_) cg::run_loop_run(0.02);
    for (auto& s : sources) cg::run_loop_remove_source(*loop, *s);
    sources.clear();
    taps.clear();
  }

  std::vector<TapPlan> plans_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::atomic<bool> running_{true};
  std::vector<std::string> seen_;
  std::thread::id callback_thread_;
  std::thread thread_;
};

cg::Event move_at(double x, double y) {
  cg::Event e;
  e.type = cg::EventType::MouseMoved;
  e.location = {x, y};
  cg::set_integer_field(e, cg::EventField::MouseEventDeltaX, 10);
  return e;
}

cg::Event play_key_press() {
  cg::Event e;
  e.type = cg::EventType::SystemDefined;
  e.location = {50, 60};
  e.subtype = 8;
  e.data1 = 0x100A00;
  return e;
}

bool playing() { return platform::sim_get("nowPlaying").value("playing", false); }

}  // namespace

TEST(SimSeat, DeliveryThroughTheTapsOfEachLevel) {
  enum class Entry { Inject, PostHid, PostSession };
  struct Case {
    const char* name;
    std::vector<TapPlan> taps;
    Entry entry;
    cg::Event event;
    bool associated;
    std::vector<std::string> seen;
    bool kept;
    cg::Point cursor;  // where the pointer ends
    bool plays;        // the simulated player ends up playing
  };
  const TapPlan hid_keep{cg::TapLocation::Hid, kPointerMask, Act::Keep, "hid"};
  const TapPlan session_keep{cg::TapLocation::Session, kPointerMask | kSystemMask, Act::Keep, "session"};
  const cg::Point start{500, 500};
  const std::vector<Case> cases = {
      {"hardware move passes HID then session taps and moves the pointer", {session_keep, hid_keep}, Entry::Inject,
       move_at(1919, 540), true, {"hid@1919", "session@1919"}, true, {1919, 540}, false},
      {"a HID tap drops it: nothing further sees it", {hid_keep, {cg::TapLocation::Hid, kPointerMask, Act::Drop, "hid-drop"}, session_keep},
       Entry::Inject, move_at(1919, 540), true, {"hid@1919", "hid-drop@1919"}, false, start, false},
      {"a HID tap changes it: later taps and the system get the change",
       {{cg::TapLocation::Hid, kPointerMask, Act::MoveRight, "hid-move"}, session_keep}, Entry::Inject,
       move_at(1000, 540), true, {"hid-move@1000", "session@1100"}, true, {1100, 540}, false},
      {"a tap whose mask lacks the type never sees it", {{cg::TapLocation::Hid, kSystemMask, Act::Drop, "hid-media"}, session_keep},
       Entry::Inject, move_at(10, 20), true, {"session@10"}, true, {10, 20}, false},
      {"posted at the HID tap: HID then session taps", {hid_keep, session_keep}, Entry::PostHid, move_at(30, 40),
       true, {"hid@30", "session@30"}, true, {30, 40}, false},
      {"posted at the session tap: the HID taps are passed by", {{cg::TapLocation::Hid, kPointerMask, Act::Drop, "hid-drop"}, session_keep},
       Entry::PostSession, move_at(30, 40), true, {"session@30"}, true, {30, 40}, false},
      {"a session tap drops a posted event", {{cg::TapLocation::Session, kPointerMask, Act::Drop, "session-drop"}},
       Entry::PostHid, move_at(30, 40), true, {"session-drop@30"}, false, start, false},
      {"mouse and cursor dissociated: a kept move leaves the pointer", {hid_keep}, Entry::Inject, move_at(1919, 540),
       false, {"hid@1919"}, true, start, false},
      {"no taps: a hardware move goes straight on", {}, Entry::Inject, move_at(7, 8), true, {}, true, {7, 8}, false},
      {"a kept media key reaches the player", {hid_keep, session_keep}, Entry::Inject, play_key_press(), true,
       {"session@50"}, true, start, true},
      {"a dropped media key does not", {{cg::TapLocation::Session, kSystemMask, Act::Drop, "session-drop"}},
       Entry::Inject, play_key_press(), true, {"session-drop@50"}, false, start, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim_reset({{"cursor", {{"x", start.x}, {"y", start.y}}}, {"nowPlaying", {{"playing", false}}}});
    ASSERT_EQ(cg::associate_mouse_and_cursor(c.associated), 0);
    platform::journal_clear();
    TapThread taps(c.taps);
    bool kept = false;
    if (c.entry == Entry::Inject) {
      kept = cg::inject(c.event);
      EXPECT_EQ(kept, c.kept);
      EXPECT_TRUE(platform::journal_entries("cg.post").empty());
    } else {
      ASSERT_TRUE(cg::post(c.entry == Entry::PostHid ? cg::TapLocation::Hid : cg::TapLocation::Session, c.event));
      // The post is journaled at once, whatever the taps do with it later.
      EXPECT_EQ(platform::journal_entries("cg.post").size(), 1u);
      EXPECT_TRUE(fixtures::eventually([&] { return taps.seen().size() >= c.seen.size(); }));
      if (c.kept) {
        EXPECT_TRUE(fixtures::eventually([&] { return cg::simulated_cursor() == c.cursor; }));
      }
    }
    EXPECT_EQ(taps.seen(), c.seen);
    if (!c.seen.empty()) {
      EXPECT_EQ(taps.callback_thread(), taps.id());
    }
    EXPECT_EQ(cg::simulated_cursor(), c.cursor);
    EXPECT_EQ(playing(), c.plays);
  }
}

TEST(SimSeat, EventsReachATapInOrderAndAReleasedTapSeesNoMore) {
  platform::sim_reset();
  std::vector<int> xs;
  std::optional<TapThread> taps;
  taps.emplace(std::vector<TapPlan>{{cg::TapLocation::Hid, kPointerMask, Act::Keep, "hid"}});
  // Posted ones are queued for the tap thread and handed over in the order they came.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cg::post(cg::TapLocation::Hid, move_at(i, 0)));
  EXPECT_TRUE(cg::inject(move_at(999, 0)));
  auto seen = taps->seen();
  ASSERT_EQ(seen.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "hid@" + std::to_string(i));
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{999, 0}));
  taps.reset();
  platform::journal_clear();
  EXPECT_TRUE(cg::inject(move_at(5, 5)));
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{5, 5}));
}

TEST(SimSeat, ATapOnTheInjectingThreadIsServedWhileItWaits) {
  platform::sim_reset();
  auto loop = cg::run_loop_current();
  int calls = 0;
  auto tap = cg::tap_create(cg::TapLocation::Session, kPointerMask, [&](cg::EventType type, cg::Event&) {
    EXPECT_EQ(type, cg::EventType::MouseMoved);
    ++calls;
    return cg::TapDecision::Drop;
  });
  ASSERT_TRUE(tap);
  auto source = cg::run_loop_source_create(**tap);
  ASSERT_TRUE(source);
  // Not yet in a loop: the tap is passed by.
  EXPECT_TRUE(cg::inject(move_at(1, 1)));
  cg::run_loop_add_source(*loop, **source);
  EXPECT_FALSE(cg::inject(move_at(2, 2)));
  cg::tap_enable(**tap, false);
  EXPECT_FALSE(cg::tap_is_enabled(**tap));
  EXPECT_TRUE(cg::inject(move_at(3, 3)));
  cg::tap_enable(**tap, true);
  // A posted event waits for the loop to run.
  ASSERT_TRUE(cg::post(cg::TapLocation::Hid, move_at(4, 4)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cg::run_loop_run(0.01), cg::RunLoopResult::TimedOut);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{3, 3}));
  source->reset();
  EXPECT_EQ(cg::run_loop_run(0.01), cg::RunLoopResult::Finished);
  tap->reset();
  auto names = platform::journal_entries();
  std::vector<std::string> seat_calls;
  for (const auto& e : names)
    if (e["api"].get<std::string>().starts_with("cg.tap")) seat_calls.push_back(e.dump());
  platform::journal_clear();
  ASSERT_GE(seat_calls.size(), 4u);
  EXPECT_EQ(seat_calls.front(), R"({"api":"cg.tap_create","location":"session","mask":)" + std::to_string(kPointerMask) + "}");
  EXPECT_EQ(seat_calls.back(), R"({"api":"cg.tap_release","location":"session"})");
}

TEST(SimSeat, EventsWaitingForAGoneTapGoOn) {
  platform::sim_reset({{"cursor", {{"x", 0}, {"y", 0}}}});
  // Released while an event waits for it in its loop: the event goes on at once.
  {
    auto loop = cg::run_loop_current();
    auto tap = cg::tap_create(cg::TapLocation::Hid, kPointerMask, [](auto, auto&) { return cg::TapDecision::Drop; });
    auto source = cg::run_loop_source_create(**tap);
    cg::run_loop_add_source(*loop, **source);
    ASSERT_TRUE(cg::post(cg::TapLocation::Hid, move_at(40, 41)));
    EXPECT_EQ(cg::simulated_cursor(), (cg::Point{0, 0}));
    tap->reset();
    EXPECT_EQ(cg::simulated_cursor(), (cg::Point{40, 41}));
  }
  // A tap whose thread does not run its loop: a hardware event waits a second for it, then goes
  // on, as the system passes by a tap that does not answer in time.
  std::promise<void> go;
  std::promise<void> ready;
  std::thread stuck([&] {
    auto loop = cg::run_loop_current();
    auto tap = cg::tap_create(cg::TapLocation::Session, kPointerMask, [](auto, auto&) { return cg::TapDecision::Drop; });
    auto source = cg::run_loop_source_create(**tap);
    cg::run_loop_add_source(*loop, **source);
    ready.set_value();
    go.get_future().wait();
  });
  fixtures::ReleaseOnce release(go);
  ready.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cg::inject(move_at(50, 51)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{50, 51}));
  release();
  stuck.join();
}

TEST(SimSeat, FieldsReadEitherWayAndEveryPostCarriesThem) {
  platform::sim_reset();
  platform::journal_clear();
  cg::Event scroll;
  scroll.type = cg::EventType::ScrollWheel;
  cg::set_double_field(scroll, cg::DoubleField::ScrollWheelEventPointDeltaAxis1, -2.75);
  cg::set_integer_field(scroll, cg::EventField::ScrollWheelEventPointDeltaAxis2, 3);
  EXPECT_EQ(cg::integer_field(scroll, cg::EventField::ScrollWheelEventPointDeltaAxis1), -2);
  EXPECT_EQ(cg::double_field(scroll, cg::DoubleField::ScrollWheelEventPointDeltaAxis2), 3.0);
  // One value per field: setting it the other way replaces it.
  cg::set_integer_field(scroll, cg::EventField::ScrollWheelEventPointDeltaAxis1, 7);
  EXPECT_EQ(cg::double_field(scroll, cg::DoubleField::ScrollWheelEventPointDeltaAxis1), 7.0);

  auto key = cg::create_keyboard_event(nullptr, 53, true);
  ASSERT_TRUE(key);
  EXPECT_GT(cg::event_timestamp(*key), 0u);
  EXPECT_EQ(cg::integer_field(*key, cg::EventField::KeyboardEventKeycode), 53);
  cg::set_integer_field(*key, cg::EventField::KeyboardEventKeycode, 12);
  cg::set_integer_field(*key, cg::EventField::EventSourceUserData, 0x4F52424C);
  ASSERT_TRUE(cg::post(cg::TapLocation::Session, *key));
  auto media = play_key_press();
  cg::set_integer_field(media, cg::EventField::EventSourceUserData, 9);
  ASSERT_TRUE(cg::post(cg::TapLocation::Hid, media));
  auto posts = platform::journal_entries("cg.post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].dump(),
            R"({"api":"cg.post","fields":{"42":1330790988},"flags":0,"keycode":12,"tap":"session","type":10})");
  EXPECT_EQ(posts[1]["fields"], nlohmann::json::parse(R"({"42":9})"));
  EXPECT_EQ(posts[1]["data1"], 0x100A00);
}

TEST(SimSeat, EventDataRoundTripsAndRefusesAnythingElse) {
  platform::sim_reset();
  cg::Event e;
  e.type = cg::EventType::DockGesture;
  e.location = {12.5, -3.25};
  e.button = cg::MouseButton::Center;
  e.flags = 0x100108;
  e.timestamp = 123456789012345;
  e.keycode = 7;
  e.has_unicode = true;
  e.unicode = u"\u00e9\U0001F600";
  e.subtype = -4;
  e.data1 = 0x7FFFFFFFFFFFFFFF;
  e.data2 = -1;
  e.units = cg::ScrollUnit::Line;
  e.wheel_count = 2;
  e.wheels[0] = -9;
  e.wheels[1] = 11;
  cg::set_integer_field(e, cg::EventField::GestureHidType, 23);
  cg::set_integer_field(e, cg::EventField::GesturePhase, 4);
  cg::set_double_field(e, cg::DoubleField::ScrollWheelEventPointDeltaAxis1, 0.5);
  auto data = cg::event_create_data(e);
  ASSERT_TRUE(data);
  auto back = cg::event_create_from_data(*data);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->type, e.type);
  EXPECT_EQ(back->location, e.location);
  EXPECT_EQ(back->button, e.button);
  EXPECT_EQ(back->flags, e.flags);
  EXPECT_EQ(back->timestamp, e.timestamp);
  EXPECT_EQ(back->keycode, e.keycode);
  EXPECT_EQ(back->has_unicode, e.has_unicode);
  EXPECT_EQ(back->unicode, e.unicode);
  EXPECT_EQ(back->subtype, e.subtype);
  EXPECT_EQ(back->data1, e.data1);
  EXPECT_EQ(back->data2, e.data2);
  EXPECT_EQ(back->units, e.units);
  EXPECT_EQ(back->wheel_count, e.wheel_count);
  EXPECT_EQ(std::vector<int>(back->wheels, back->wheels + 3), std::vector<int>(e.wheels, e.wheels + 3));
  EXPECT_EQ(back->fields, e.fields);
  EXPECT_EQ(back->double_fields, e.double_fields);

  // A big gesture (thousands of fields) survives too.
  cg::Event big;
  big.type = cg::EventType::Gesture;
  for (std::uint32_t f = 200; f < 1600; ++f) cg::set_integer_field(big, static_cast<cg::EventField>(f), f * 3);
  auto big_data = cg::event_create_data(big);
  ASSERT_TRUE(big_data);
  EXPECT_GT(big_data->size(), 16384u);
  auto big_back = cg::event_create_from_data(*big_data);
  ASSERT_TRUE(big_back);
  EXPECT_EQ(big_back->fields, big.fields);

  const auto good = *data;
  auto with = [&](auto change) {
    auto bytes = good;
    change(bytes);
    return bytes;
  };
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refused = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"one byte short", with([](auto& b) { b.pop_back(); })},
      {"one byte more", with([](auto& b) { b.push_back(0); })},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 9)},
      {"another magic", with([](auto& b) { b[0] = 'X'; })},
      {"another version", with([](auto& b) { b[4] = 2; })},
      {"length says more", with([](auto& b) { b[5] += 1; })},
      {"a length that matches a shorter body", with([](auto& b) {
         b.resize(b.size() - 4);
         b[5] -= 4;
       })},
      {"a field number twice", with([](auto& b) {
         // The second integer field (132) renamed to the first (110).
         const std::size_t count_at = b.size() - 2 - 12 - 2 - 2 * 12;
         b[count_at + 2 + 12] = 110;
       })},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cg::event_create_from_data(bytes));
  }

  // Repeats are found among large field numbers too, and across the integer and double fields.
  cg::Event pair;
  pair.type = cg::EventType::Gesture;
  cg::set_integer_field(pair, static_cast<cg::EventField>(70000), 1);  // 0x11170
  cg::set_integer_field(pair, static_cast<cg::EventField>(70001), 2);
  cg::set_double_field(pair, static_cast<cg::DoubleField>(96), 0.5);
  const auto pair_data = *cg::event_create_data(pair);
  ASSERT_TRUE(cg::event_create_from_data(pair_data));
  auto large_twice = pair_data;
  large_twice[large_twice.size() - 2 - 12 - 12] = 0x70;  // the second integer field becomes 70000
  EXPECT_FALSE(cg::event_create_from_data(large_twice));
  auto both_kinds = pair_data;
  const std::size_t double_number = both_kinds.size() - 12;
  both_kinds[double_number] = 0x70;  // the double field becomes 70000
  both_kinds[double_number + 1] = 0x11;
  both_kinds[double_number + 2] = 0x01;
  EXPECT_FALSE(cg::event_create_from_data(both_kinds));
}

TEST(SimSeat, PointerAssociationVisibilityAndWarp) {
  platform::sim_reset();
  platform::journal_clear();
  EXPECT_TRUE(cg::mouse_and_cursor_associated());
  EXPECT_FALSE(cg::cursor_hidden());
  EXPECT_EQ(cg::display_hide_cursor(1), 0);
  EXPECT_EQ(cg::display_hide_cursor(1), 0);
  EXPECT_EQ(cg::display_show_cursor(1), 0);
  EXPECT_TRUE(cg::cursor_hidden());
  EXPECT_EQ(cg::display_show_cursor(1), 0);
  EXPECT_FALSE(cg::cursor_hidden());
  EXPECT_EQ(cg::associate_mouse_and_cursor(false), 0);
  EXPECT_FALSE(cg::mouse_and_cursor_associated());
  EXPECT_EQ(cg::warp_mouse_cursor_position({1917, 540}), 0);
  EXPECT_EQ(cg::simulated_cursor(), (cg::Point{1917, 540}));
  std::vector<std::string> lines;
  for (const auto& e : platform::journal_entries()) lines.push_back(e.dump());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"api":"cg.hide_cursor","display":1})", R"({"api":"cg.hide_cursor","display":1})",
                       R"({"api":"cg.show_cursor","display":1})", R"({"api":"cg.show_cursor","display":1})",
                       R"({"api":"cg.associate","connected":false})", R"({"api":"cg.warp","x":1917.0,"y":540.0})"}));
}

TEST(SimSeat, EachSeatCallFailsByItsName) {
  cg::Event gesture;
  gesture.type = cg::EventType::Gesture;
  const auto data = *cg::event_create_data(gesture);
  struct Case {
    const char* api;
    std::function<bool()> fails;  // the call answers its failure and changes nothing
    std::string unjournaled;      // a journal entry the failed call must not leave
  };
  const auto keep = [](cg::EventType, cg::Event&) { return cg::TapDecision::Keep; };
  const std::vector<Case> cases = {
      {"cg.tap_create_hid",
       [&] { return !cg::tap_create(cg::TapLocation::Hid, 1, keep) && cg::tap_create(cg::TapLocation::Session, 1, keep); },
       R"({"api":"cg.tap_create","location":"hid","mask":1})"},
      {"cg.tap_create_session",
       [&] { return !cg::tap_create(cg::TapLocation::Session, 1, keep) && cg::tap_create(cg::TapLocation::Hid, 1, keep); },
       R"({"api":"cg.tap_create","location":"session","mask":1})"},
      {"cg.run_loop_source",
       [&] {
         auto tap = cg::tap_create(cg::TapLocation::Hid, 1, keep);
         return tap && !cg::run_loop_source_create(**tap);
       },
       ""},
      {"cg.event_source_create", [] { return !cg::create_event_source(cg::SourceState::HidSystem); }, ""},
      {"cg.warp",
       [] { return cg::warp_mouse_cursor_position({1, 2}) == cg::kErrorFailure && cg::simulated_cursor() == cg::Point{5, 5}; },
       R"({"api":"cg.warp","x":1.0,"y":2.0})"},
      {"cg.associate",
       [] { return cg::associate_mouse_and_cursor(false) == cg::kErrorFailure && cg::mouse_and_cursor_associated(); },
       R"({"api":"cg.associate","connected":false})"},
      {"cg.hide_cursor", [] { return cg::display_hide_cursor(1) == cg::kErrorFailure && !cg::cursor_hidden(); },
       R"({"api":"cg.hide_cursor","display":1})"},
      {"cg.show_cursor", [] { return cg::display_show_cursor(1) == cg::kErrorFailure; },
       R"({"api":"cg.show_cursor","display":1})"},
      {"cg.event_create_data", [&] { return !cg::event_create_data(gesture); }, ""},
      {"cg.event_create_from_data", [&] { return !cg::event_create_from_data(data); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    platform::sim_reset({{"cursor", {{"x", 5}, {"y", 5}}}});
    platform::sim_fail(c.api, "refused", 1);
    platform::journal_clear();
    EXPECT_TRUE(c.fails());
    for (const auto& e : platform::journal_entries()) EXPECT_NE(e.dump(), c.unjournaled);
    // Counted failures: the next call goes through.
    EXPECT_FALSE(platform::sim_failure(c.api));
  }
  EXPECT_EQ(cg::copy_hid_event_function(), nullptr);
}
