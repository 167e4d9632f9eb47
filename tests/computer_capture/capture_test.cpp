// Input capture against the simulated Mac and real connections: this computer with B placed to
// its right and C to B's right, outgoing sessions whose queues the tests read. The capture runs
// its real thread with its two taps; events are handed to the state machine as the first tap
// would hand them, or injected as hardware events through the taps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "computer_capture/computer_capture.h"
#include "computer_capture/tasks.h"
#include "computer_control/mesh.h"
#include "computer_gesture/computer_gesture.h"
#include "fixtures/common.h"
#include "media/media.h"
#include "platform/cg.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "support/blocking_pool.h"

namespace computer_capture {
namespace {

namespace cg = platform::cg;
using computer_control::testing::Mesh;
using computer_control::testing::placement;
using computer_control::testing::stored_link;
using computer_control::testing::topology;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kCtrlOption = kFlagControl | kFlagOption;
constexpr std::uint64_t kCmdShift = kFlagCommand | kFlagShift;

cg::Event move_event(double x, double y, std::int64_t dx, std::int64_t dy, std::uint32_t type = 5) {
  cg::Event e;
  e.type = static_cast<cg::EventType>(type);
  e.location = {x, y};
  cg::set_integer_field(e, cg::EventField::MouseEventDeltaX, dx);
  cg::set_integer_field(e, cg::EventField::MouseEventDeltaY, dy);
  return e;
}

cg::Event key_event(std::uint32_t type, std::uint16_t code, std::uint64_t flags = 0) {
  cg::Event e;
  e.type = static_cast<cg::EventType>(type);
  e.keycode = code;
  cg::set_integer_field(e, cg::EventField::KeyboardEventKeycode, code);
  e.flags = flags;
  return e;
}

cg::Event button_event(std::uint32_t type, std::int64_t clicks, double x = 900, double y = 500) {
  cg::Event e;
  e.type = static_cast<cg::EventType>(type);
  e.location = {x, y};
  cg::set_integer_field(e, cg::EventField::MouseEventClickState, clicks);
  return e;
}

cg::Event media_event(bool down) {
  cg::Event e;
  e.type = cg::EventType::SystemDefined;
  e.subtype = 8;
  e.data1 = down ? 0x100A00 : 0x100B00;  // play_pause
  return e;
}

cg::Event dock_gesture(std::uint32_t phase) {
  cg::Event e;
  e.type = cg::EventType::DockGesture;
  cg::set_integer_field(e, cg::EventField::GestureHidType, 23);
  cg::set_integer_field(e, cg::EventField::GesturePhase, phase);
  return e;
}

// The threads of this process whose kernel name is the capture thread's (cut to 15 characters).
int capture_threads() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "orbalune-comput") ++n;
  }
  closedir(dir);
  return n;
}

std::vector<json> apis(std::string_view api) { return platform::journal_entries(api); }

// Drops the "api" key, for comparing a journal entry's fields.
json fields_of(json entry) {
  entry.erase("api");
  return entry;
}

class Rig {
 public:
  explicit Rig(bool gestures_on_c = false)
      : mesh({stored_link("B"), stored_link("C")},
             computer_control::ComputerLayout{{placement("B", 1, 0), placement("C", 2, 0)}}) {
    b = mesh.add_session("B");
    c = mesh.add_session("C", true, topology(1920, 1080, gestures_on_c));
    CaptureOptions o;
    o.layouts = mesh.layout_store;
    o.connections = mesh.connections;
    o.input_ready = [this] { return input_ready.load(); };
    o.trusted = [this] { return trusted.load(); };
    o.media_command = [](const cg::Event& e) { return media::mac_media_command_from_event(e); };
    o.own_id = computer_control::testing::kOwnId;
    capture = std::make_shared<ComputerCapture>(std::move(o));
  }

  void start() {
    auto started = capture->start();
    ASSERT_TRUE(started) << started.error();
  }

  TapAnswer event(const cg::Event& e) { return capture->handle_macos_event(static_cast<std::uint32_t>(e.type), e); }
  TapAnswer system_event(const cg::Event& e) {
    return capture->handle_system_event(static_cast<std::uint32_t>(e.type), e);
  }

  // Takes the pointer to B: a plain move from (1919, 540) by (10, 0).
  void cross_to_b() {
    ASSERT_EQ(event(move_event(1919, 540, 10, 0)), TapAnswer::drop);
    ASSERT_EQ(capture->status().active_computer_id, std::optional<std::string>("B"));
  }

  std::vector<json> sent(const std::shared_ptr<computer_control::TextQueue>& q) { return Mesh::drain(*q); }

  // Waits up to a second for B's next messages.
  std::vector<json> wait_sent(const std::shared_ptr<computer_control::TextQueue>& q) {
    for (int i = 0; i < 200; ++i) {
      auto got = sent(q);
      if (!got.empty()) return got;
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }

  ~Rig() {
    capture.reset();
  }

  Mesh mesh;
  std::shared_ptr<computer_control::TextQueue> b;
  std::shared_ptr<computer_control::TextQueue> c;
  std::atomic<bool> input_ready{true};
  std::atomic<bool> trusted{true};
  std::shared_ptr<ComputerCapture> capture;
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
  }
  void TearDown() override { platform::sim_reset(); }
};

json pointer(double x, double y) { return {{"type", "computer.pointer"}, {"x", x}, {"y", y}}; }
json release_of(const char* own = computer_control::testing::kOwnId) {
  return {{"type", "computer.control.release"}, {"computerId", own}};
}

// ---- Start, stop, status ------------------------------------------------------------------------

TEST_F(CaptureTest, StartRefusalsLeaveTheCaptureStoppedWithItsStatusRecord) {
  struct Case {
    const char* name;
    bool input_ready;
    bool trusted;
    const char* fail_api;
    std::string_view error;
  };
  const Case cases[] = {
      {"no input access", false, true, nullptr, kNoInputAccess},
      {"no keyboard helper and no trust", true, false, nullptr, kNoAccessibility},
      {"first tap refused", true, true, "cg.tap_create_hid", kInputMonitorDenied},
      {"second tap refused", true, true, "cg.tap_create_session", kGestureMonitorDenied},
      {"no run-loop source", true, true, "cg.run_loop_source", kInputMonitorDidNotStart},
  };
  for (const auto& k : cases) {
    platform::sim_reset();
    platform::journal_clear();
    Rig rig;
    rig.input_ready = k.input_ready;
    rig.trusted = k.trusted;
    if (k.fail_api) platform::sim_fail(k.fail_api, "refused");
    auto started = rig.capture->start();
    ASSERT_FALSE(started) << k.name;
    EXPECT_EQ(started.error(), k.error) << k.name;
    const std::string ready = k.input_ready ? "true" : "false";
    EXPECT_EQ(to_json(rig.capture->status()).dump(),
              R"({"enabled":false,"activeComputerId":null,"inputReady":)" + ready +
                  R"(,"starting":false,"backend":null,"error":null})")
        << k.name;
    rig.capture.reset();
    // Every tap the attempt made is released again.
    EXPECT_EQ(apis("cg.tap_create").size(), apis("cg.tap_release").size()) << k.name;
    EXPECT_EQ(capture_threads(), 0) << k.name;
  }
}

TEST_F(CaptureTest, ASecondStartStartsNothingAndStopStartRoundsEndWithOneThread) {
  Rig rig;
  rig.start();
  auto again = rig.capture->start();
  ASSERT_TRUE(again);
  EXPECT_EQ(to_json(*again).dump(),
            R"({"enabled":true,"activeComputerId":null,"inputReady":true,"starting":false,"backend":null,"error":null})");
  EXPECT_EQ(apis("cg.tap_create").size(), 2u);
  EXPECT_EQ(fields_of(apis("cg.tap_create")[0]), (json{{"location", "hid"}, {"mask", kPointerTapMask}}));
  EXPECT_EQ(fields_of(apis("cg.tap_create")[1]), (json{{"location", "session"}, {"mask", kSystemTapMask}}));
  EXPECT_EQ(capture_threads(), 1);

  // A start right after each stop waits for the ending thread instead of racing it.
  for (int i = 0; i < 200; ++i) {
    rig.capture->stop();
    auto started = rig.capture->start();
    ASSERT_TRUE(started) << "round " << i << ": " << started.error();
  }
  EXPECT_TRUE(rig.capture->status().enabled);
  EXPECT_EQ(capture_threads(), 1);
  EXPECT_EQ(apis("cg.tap_create").size() - apis("cg.tap_release").size(), 2u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rig.capture->status().enabled) << "an ending thread switched the new capture off";

  rig.capture->stop();
  EXPECT_FALSE(rig.capture->status().enabled);
  rig.capture.reset();
  EXPECT_EQ(capture_threads(), 0);
  EXPECT_EQ(apis("cg.tap_create").size(), apis("cg.tap_release").size());
}

// ---- Crossing and coming back ---------------------------------------------------------------------

TEST_F(CaptureTest, CrossingToTheRightParksTheCursorAndCrossingBackPlacesItAtTheEntryPoint) {
  Rig rig;
  rig.start();
  platform::journal_clear();
  rig.cross_to_b();
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{pointer(10.0 / 1920, 0.5)}));
  ASSERT_EQ(apis("cg.hide_cursor").size(), 1u);
  EXPECT_EQ(fields_of(apis("cg.associate").at(0)), (json{{"connected", false}}));
  EXPECT_EQ(fields_of(apis("cg.warp").at(0)), (json{{"x", 1917.0}, {"y", 540.0}}));
  EXPECT_EQ(to_json(rig.capture->status())["activeComputerId"], "B");

  platform::journal_clear();
  EXPECT_EQ(rig.event(move_event(1917, 540, -20, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{release_of()}));
  // Parked first, then home: associated, shown and placed 2 points inside the edge it crossed.
  const auto warps = apis("cg.warp");
  ASSERT_EQ(warps.size(), 2u);
  EXPECT_EQ(fields_of(warps[0]), (json{{"x", 1917.0}, {"y", 540.0}}));
  EXPECT_EQ(fields_of(warps[1]), (json{{"x", 1910.0}, {"y", 540.0}}));
  EXPECT_EQ(fields_of(apis("cg.associate").at(0)), (json{{"connected", true}}));
  EXPECT_EQ(apis("cg.show_cursor").size(), 1u);
  EXPECT_FALSE(rig.capture->status().active_computer_id);
  // No suspension after crossing back: the next push to the edge crosses again.
  EXPECT_EQ(rig.event(move_event(1919, 300, 10, 0)), TapAnswer::drop);
}

TEST_F(CaptureTest, RemoteMotionMovesOnToTheNextComputerAndStopsAtAnUnconnectedOne) {
  Rig rig;
  rig.start();
  rig.cross_to_b();
  rig.sent(rig.b);
  // Across B to its right edge and into C.
  EXPECT_EQ(rig.event(move_event(1917, 540, 2000, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{release_of()}));
  const auto to_c = rig.sent(rig.c);
  ASSERT_EQ(to_c.size(), 1u);
  EXPECT_EQ(to_c[0]["type"], "computer.pointer");
  // From 10 points in by 2000: 1909 points to B's edge, the other 91 carry into C.
  EXPECT_NEAR(to_c[0]["x"].get<double>(), 91.0 / 1920, 1e-12);
  EXPECT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("C"));

  // Back toward B while B is not connected: swallowed, the pointer stays on C.
  rig.mesh.sessions["B"].connected->store(false);
  EXPECT_EQ(rig.event(move_event(1917, 540, -3000, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("C"));
  EXPECT_TRUE(rig.sent(rig.b).empty());
}

TEST_F(CaptureTest, DragsChordsAndSuspensionKeepThePointerHome) {
  Rig rig;
  rig.start();
  // A drag to the edge stays on this Mac, and so does a plain move while a button is held.
  EXPECT_EQ(rig.event(button_event(1, 1)), TapAnswer::keep);
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0, 6)), TapAnswer::keep);
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::keep);
  EXPECT_EQ(rig.event(button_event(2, 1)), TapAnswer::keep);
  // Command+Shift held on a plain move.
  auto chorded = move_event(1919, 540, 10, 0);
  chorded.flags = kCmdShift;
  EXPECT_EQ(rig.event(chorded), TapAnswer::keep);
  EXPECT_TRUE(rig.sent(rig.b).empty());

  // Command+Shift+4: no crossing during the selection, and after its mouse-up none until the
  // pointer has been 24 points inside a monitor.
  EXPECT_EQ(rig.event(key_event(10, kScreenshotKey, kCmdShift)), TapAnswer::keep);
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::keep);
  EXPECT_EQ(rig.event(button_event(1, 1)), TapAnswer::keep);
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0, 6)), TapAnswer::keep);
  EXPECT_EQ(rig.event(button_event(2, 1)), TapAnswer::keep);
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::keep);
  EXPECT_EQ(rig.event(move_event(1900, 540, 10, 0)), TapAnswer::keep);  // 19 points inside: still suspended
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::keep);
  EXPECT_TRUE(rig.sent(rig.b).empty());
  EXPECT_EQ(rig.event(move_event(1895, 540, 1, 0)), TapAnswer::keep);  // 24 points inside: free again
  EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b).size(), 1u);
}

TEST_F(CaptureTest, TheReturnChordBringsThePointerHomeWithoutReachingEitherComputer) {
  Rig rig;
  rig.start();
  // At home the chord is an ordinary key.
  EXPECT_EQ(rig.event(key_event(10, kEscapeKey, kCtrlOption)), TapAnswer::keep);
  rig.cross_to_b();
  rig.sent(rig.b);
  // A key held over there is released when the pointer comes home.
  EXPECT_EQ(rig.event(key_event(10, 0, 0)), TapAnswer::drop);
  rig.sent(rig.b);
  platform::journal_clear();
  // Handled on the capture's own tap path: a deadlock here would hang the test.
  EXPECT_EQ(rig.event(key_event(10, kEscapeKey, kCtrlOption)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b),
            (std::vector<json>{{{"type", "computer.key"},
                                {"keycode", 0},
                                {"key", "a"},
                                {"keycodePlatform", "macos"},
                                {"flags", 0},
                                {"down", false}},
                               release_of()}));
  EXPECT_FALSE(rig.capture->status().active_computer_id);
  EXPECT_EQ(apis("cg.show_cursor").size(), 1u);
  // Suspended: the pointer parked 2 points inside the edge does not leave again at once.
  EXPECT_EQ(rig.event(move_event(1917, 540, 10, 0)), TapAnswer::keep);
  EXPECT_TRUE(rig.sent(rig.b).empty());
}

// ---- What the remote computer receives ------------------------------------------------------------

TEST_F(CaptureTest, KeysButtonsAndScrollsGoToTheRemoteComputer) {
  Rig rig;
  rig.start();
  rig.cross_to_b();
  rig.sent(rig.b);
  const json at = pointer(10.0 / 1920, 0.5);

  // A modifier's flags-changed: down the first time, up the next.
  EXPECT_EQ(rig.event(key_event(12, 56, kFlagShift)), TapAnswer::drop);
  EXPECT_EQ(rig.event(key_event(12, 56, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b),
            (std::vector<json>{
                {{"type", "computer.key"}, {"keycode", 56}, {"key", "shift"}, {"flags", kFlagShift}, {"down", true}},
                {{"type", "computer.key"}, {"keycode", 56}, {"key", "shift"}, {"flags", 0}, {"down", false}}}));

  // A key without a name.
  EXPECT_EQ(rig.event(key_event(10, 10, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b).at(0)["key"], nullptr);
  EXPECT_EQ(rig.event(key_event(11, 10, 0)), TapAnswer::drop);
  rig.sent(rig.b);

  // A click: the pointer first, then the button with its click count clamped to 1..3.
  EXPECT_EQ(rig.event(button_event(1, 5)), TapAnswer::drop);
  EXPECT_EQ(rig.event(button_event(2, 0)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b),
            (std::vector<json>{at,
                               {{"type", "computer.button"}, {"button", "left"}, {"down", true}, {"clickCount", 3}},
                               at,
                               {{"type", "computer.button"}, {"button", "left"}, {"down", false}, {"clickCount", 1}}}));

  // A scroll: dx from the horizontal axis, dy from the vertical one.
  cg::Event scroll;
  scroll.type = cg::EventType::ScrollWheel;
  cg::set_double_field(scroll, cg::DoubleField::ScrollWheelEventPointDeltaAxis1, -1.5);
  cg::set_double_field(scroll, cg::DoubleField::ScrollWheelEventPointDeltaAxis2, 2.25);
  EXPECT_EQ(rig.event(scroll), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{at, {{"type", "computer.scroll"}, {"dx", 2.25}, {"dy", -1.5}}}));

  // Other button types are not the state machine's: they go on.
  EXPECT_EQ(rig.event(button_event(25, 1)), TapAnswer::keep);
  // Our own posted events pass untouched.
  auto own = key_event(10, 0, 0);
  computer_gesture::mark_own_event(own);
  EXPECT_EQ(rig.event(own), TapAnswer::keep);
  EXPECT_TRUE(rig.sent(rig.b).empty());
}

TEST_F(CaptureTest, ADragOverThereFirstPressesTheButtonThereAndStaysOnThatComputer) {
  Rig rig;
  rig.start();
  fixtures::ScopedManualClock clock;
  rig.cross_to_b();
  rig.sent(rig.b);
  clock->advance(10ms);
  // The button went down before the pointer crossed: the first drag presses it over there.
  EXPECT_EQ(rig.event(move_event(1917, 540, 4000, 0, 6)), TapAnswer::drop);
  const auto got = rig.sent(rig.b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (json{{"type", "computer.button"}, {"button", "left"}, {"down", true}}));
  EXPECT_EQ(got[1], pointer(1919.0 / 1920, 0.5));  // held: on B's last point, no crossing into C
  EXPECT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("B"));
  // Stop with the button and a key held: both are released over there, then the control.
  EXPECT_EQ(rig.event(key_event(10, 49, 0)), TapAnswer::drop);
  rig.sent(rig.b);
  platform::journal_clear();
  rig.capture->stop();
  EXPECT_EQ(rig.sent(rig.b),
            (std::vector<json>{{{"type", "computer.key"},
                                {"keycode", 49},
                                {"key", "space"},
                                {"keycodePlatform", "macos"},
                                {"flags", 0},
                                {"down", false}},
                               {{"type", "computer.button"}, {"button", "left"}, {"down", false}},
                               release_of()}));
  EXPECT_EQ(to_json(rig.capture->status()).dump(),
            R"({"enabled":false,"activeComputerId":null,"inputReady":true,"starting":false,"backend":null,"error":null})");
  EXPECT_EQ(apis("cg.show_cursor").size(), 1u);
}

TEST_F(CaptureTest, MotionIsThrottledAndTheLastPositionIsSentByTheCaptureThread) {
  Rig rig;
  rig.start();
  fixtures::ScopedManualClock clock;
  rig.cross_to_b();  // the entry point is sent at T0
  rig.sent(rig.b);
  const double x0 = 10.0 / 1920;

  clock->advance(1ms);
  EXPECT_EQ(rig.event(move_event(1917, 540, 96, 0)), TapAnswer::drop);
  clock->advance(1ms);
  EXPECT_EQ(rig.event(move_event(1917, 540, 96, 0)), TapAnswer::drop);
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(rig.sent(rig.b).empty()) << "two messages within 4 ms";

  // 4 ms after the last send the capture thread sends the stored position by itself.
  clock->advance(2ms);
  auto got = rig.wait_sent(rig.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0]["x"].get<double>(), x0 + 0.1, 1e-12);

  // A move at the same instant as that send waits for the next interval.
  EXPECT_EQ(rig.event(move_event(1917, 540, 192, 0)), TapAnswer::drop);
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(rig.sent(rig.b).empty());
  clock->advance(4ms);
  got = rig.wait_sent(rig.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0]["x"].get<double>(), x0 + 0.2, 1e-12);

  // With the interval over, a move is sent at once, on the tap's own path.
  clock->advance(5ms);
  EXPECT_EQ(rig.event(move_event(1917, 540, 192, 0)), TapAnswer::drop);
  got = rig.sent(rig.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0]["x"].get<double>(), x0 + 0.3, 1e-12);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rig.sent(rig.b).empty()) << "the position was sent twice";
}

// ---- Failures bring the pointer home ------------------------------------------------------------

TEST_F(CaptureTest, ACursorThatCannotBeHiddenDetachedOrParkedAbortsTheCrossing) {
  struct Case {
    const char* api;
    std::vector<json> to_b;
    std::size_t shown;
  };
  const Case cases[] = {
      {"cg.hide_cursor", {pointer(10.0 / 1920, 0.5)}, 0},
      {"cg.associate", {pointer(10.0 / 1920, 0.5)}, 1},
      {"cg.warp", {pointer(10.0 / 1920, 0.5), release_of()}, 1},
  };
  for (const auto& k : cases) {
    platform::sim_reset();
    Rig rig;
    rig.start();
    platform::journal_clear();
    platform::sim_fail(k.api, "refused", 1);
    EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::keep) << k.api;
    EXPECT_EQ(rig.sent(rig.b), k.to_b) << k.api;
    EXPECT_EQ(apis("cg.show_cursor").size(), k.shown) << k.api;
    EXPECT_FALSE(rig.capture->status().active_computer_id) << k.api;
    // Nothing is suspended: the next push crosses.
    EXPECT_EQ(rig.event(move_event(1919, 540, 10, 0)), TapAnswer::drop) << k.api;
  }
}

TEST_F(CaptureTest, AFailedSendAFailedWarpOrALostLinkBringsThePointerHome) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> breakage;
    cg::Event event;
  };
  const Case cases[] = {
      {"send fails", [](Rig& r) { r.b->close(); }, key_event(10, 0, 0)},
      {"park warp fails", [](Rig&) { platform::sim_fail("cg.warp", "refused", 1); }, move_event(1917, 540, 1, 0)},
      {"B disconnected, a key", [](Rig& r) { r.mesh.sessions["B"].connected->store(false); }, key_event(10, 0, 0)},
      {"B disconnected, a click", [](Rig& r) { r.mesh.sessions["B"].connected->store(false); }, button_event(1, 1)},
  };
  for (const auto& k : cases) {
    platform::sim_reset();
    Rig rig;
    rig.start();
    rig.cross_to_b();
    rig.sent(rig.b);
    platform::journal_clear();
    k.breakage(rig);
    EXPECT_EQ(rig.event(k.event), TapAnswer::keep) << k.name;
    EXPECT_FALSE(rig.capture->status().active_computer_id) << k.name;
    EXPECT_EQ(fields_of(apis("cg.associate").at(0)), (json{{"connected", true}})) << k.name;
    EXPECT_EQ(apis("cg.show_cursor").size(), 1u) << k.name;
  }
}

TEST_F(CaptureTest, RestoreMatchingOnlyTakesThePointerFromThatComputer) {
  Rig rig;
  rig.start();
  rig.cross_to_b();
  rig.sent(rig.b);
  rig.capture->restore_local_matching("C");
  rig.capture->restore_local_if_disconnected("B");
  EXPECT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("B"));
  EXPECT_TRUE(rig.sent(rig.b).empty());
  rig.mesh.sessions["B"].connected->store(false);
  rig.capture->restore_local_if_disconnected("B");
  EXPECT_FALSE(rig.capture->status().active_computer_id);
}

// ---- The second tap ---------------------------------------------------------------------------

TEST_F(CaptureTest, MediaKeysGoWhereThePointerIs) {
  Rig rig;
  rig.start();
  EXPECT_EQ(rig.system_event(media_event(true)), TapAnswer::keep);
  rig.cross_to_b();
  rig.sent(rig.b);
  EXPECT_EQ(rig.system_event(media_event(true)), TapAnswer::drop);
  EXPECT_EQ(rig.system_event(media_event(false)), TapAnswer::drop);
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{{{"type", "computer.media"}, {"command", "play_pause"}}}));
  // Not a media key, and our own: they pass.
  auto other = media_event(true);
  other.subtype = 7;
  EXPECT_EQ(rig.system_event(other), TapAnswer::keep);
  auto own = media_event(true);
  computer_gesture::mark_own_event(own);
  EXPECT_EQ(rig.system_event(own), TapAnswer::keep);
  // A media key whose send fails acts here, and the pointer comes home.
  rig.b->close();
  EXPECT_EQ(rig.system_event(media_event(true)), TapAnswer::keep);
  EXPECT_FALSE(rig.capture->status().active_computer_id);
}

TEST_F(CaptureTest, GestureSequencesFollowTheComputerThatCanReplayThem) {
  Rig rig;
  rig.start();
  // At home a gesture acts here.
  EXPECT_EQ(rig.system_event(dock_gesture(1)), TapAnswer::keep);
  rig.cross_to_b();
  rig.sent(rig.b);
  EXPECT_EQ(rig.system_event(dock_gesture(1)), TapAnswer::drop);
  EXPECT_EQ(rig.system_event(dock_gesture(4)), TapAnswer::drop);
  cg::Event end;
  end.type = cg::EventType::Gesture;
  EXPECT_EQ(rig.system_event(end), TapAnswer::drop);
  auto got = rig.sent(rig.b);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["type"], "computer.gesture");
  EXPECT_EQ(got[0]["eventType"], 30);
  EXPECT_EQ(got[2]["eventType"], 29);
  // The sequence has ended: a lone type-29 event has no target and acts here.
  EXPECT_EQ(rig.system_event(end), TapAnswer::keep);

  // On C, which cannot replay gestures, they act here; the sequence toward B is gone.
  EXPECT_EQ(rig.system_event(dock_gesture(2)), TapAnswer::drop);
  rig.sent(rig.b);
  EXPECT_EQ(rig.event(move_event(1917, 540, 2000, 0)), TapAnswer::drop);
  ASSERT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("C"));
  EXPECT_EQ(rig.system_event(end), TapAnswer::keep);
  EXPECT_EQ(rig.system_event(dock_gesture(2)), TapAnswer::keep);
  EXPECT_TRUE(rig.sent(rig.c).size() == 1u);  // only the pointer's entry
}

// ---- Through the real taps ------------------------------------------------------------------------

TEST_F(CaptureTest, InjectedHardwareEventsPassTheTapsOnTheCaptureThread) {
  Rig rig;
  rig.start();
  platform::journal_clear();
  // A crossing push is swallowed; the next move, on B, too.
  EXPECT_FALSE(cg::inject(move_event(1919, 540, 10, 0)));
  EXPECT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("B"));
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{pointer(10.0 / 1920, 0.5)}));
  EXPECT_FALSE(cg::inject(media_event(true)));
  EXPECT_EQ(rig.sent(rig.b), (std::vector<json>{{{"type", "computer.media"}, {"command", "play_pause"}}}));
  // The return chord through the tap: dropped, home.
  EXPECT_FALSE(cg::inject(key_event(10, kEscapeKey, kCtrlOption)));
  EXPECT_FALSE(rig.capture->status().active_computer_id);
  // Stopped, the taps let everything through.
  rig.capture->stop();
  rig.capture.reset();
  EXPECT_TRUE(cg::inject(move_event(1919, 540, 10, 0)));
}

// ---- The set-up tasks --------------------------------------------------------------------------

TEST_F(CaptureTest, FallbackRequestsBringThePointerHome) {
  Rig rig;
  rig.start();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, restore_on_fallback(rig.capture, rig.mesh.connections->subscribe_fallback()),
                        boost::asio::detached);
  rig.cross_to_b();
  // B is still connected: a request for B does nothing; one without an id brings it home.
  rig.mesh.connections->request_fallback_for_disconnected("B");
  io.run_for(50ms);
  EXPECT_EQ(rig.capture->status().active_computer_id, std::optional<std::string>("B"));
  rig.mesh.connections->request_fallback();
  io.run_for(50ms);
  EXPECT_FALSE(rig.capture->status().active_computer_id);
}

TEST_F(CaptureTest, AutomaticSharingStartsOncePerStretchOfConnectedComputers) {
  Rig rig;
  auto blocking = std::make_shared<support::BlockingPool>();
  rig.mesh.sessions["B"].connected->store(false);
  rig.mesh.sessions["C"].connected->store(false);
  rig.trusted = false;  // the start fails: one log line per stretch
  fixtures::LogCapture log;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, automatic_cursor_sharing(rig.mesh.connections, rig.capture, blocking, 20ms),
                        boost::asio::detached);
  io.run_for(100ms);
  EXPECT_FALSE(rig.capture->status().enabled);
  rig.mesh.sessions["B"].connected->store(true);
  io.run_for(150ms);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[orbalune] automatic cursor sharing unavailable: " + std::string(kNoAccessibility)),
            1)
      << ::testing::PrintToString(lines);
  // The user grants trust, but the stretch has already been tried.
  rig.trusted = true;
  io.run_for(100ms);
  EXPECT_FALSE(rig.capture->status().enabled);
  // Every computer goes and one comes back: a new try, which starts the capture.
  rig.mesh.sessions["B"].connected->store(false);
  io.run_for(100ms);
  rig.mesh.sessions["C"].connected->store(true);
  io.run_for(300ms);
  EXPECT_TRUE(rig.capture->status().enabled);
  blocking->stop_and_join();
}

}  // namespace
}  // namespace computer_capture
