// The controller worker with a real helper child (the fake keelhid).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common.h"
#include "fixtures/fake_helper.h"
#include "gamepad/gamepad.h"
#include "gamepad/state.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kNeutral =
    R"({"buttons":[],"leftTrigger":0.0,"leftX":0.0,"leftY":0.0,"rightTrigger":0.0,"rightX":0.0,"rightY":0.0,"type":"gamepad"})";
const std::string kA(64, 'a');
const std::string kB(64, 'b');

json state(std::optional<std::uint64_t> seq, double left_x = 0, std::vector<std::string> buttons = {}) {
  json m{{"type", "gamepad.state"}, {"buttons", buttons}, {"leftX", left_x}, {"leftY", 0},
         {"rightX", 0}, {"rightY", 0}, {"leftTrigger", 0}, {"rightTrigger", 0}};
  if (seq) m["seq"] = *seq;
  return m;
}

std::string line_of(const json& m) { return gamepad::helper_line(*gamepad::parse_state(m)); }

// The released helper keeps the default second to read its last line and end: on a loaded
// machine a shorter grace can kill it before it has read the neutral line.
gamepad::GamepadInputHandle start(gamepad::GamepadOptions o = {}) {
  auto started = gamepad::start_with(o);
  EXPECT_TRUE(started) << started.error();
  return started ? *started : nullptr;
}

// Waits until the helper has logged `n` lines and a little longer, so a line that should not
// come has had its chance.
std::vector<std::string> settled_lines(const fixtures::FakeHelper& fake, std::size_t n) {
  fake.wait_for_lines(n);
  std::this_thread::sleep_for(300ms);
  return fake.lines();
}

TEST(GamepadWorker, OwnerStatesReachTheHelperAndOthersAreDropped) {
  fixtures::FakeHelper fake("relay");
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0].second, "--gamepad");
  EXPECT_TRUE(pad->activate(kA)) << "a second activation by the owner is answered at once";
  EXPECT_EQ(fake.starts().size(), 1u);

  ASSERT_TRUE(pad->handle(state(5, 0.25, {"a"}), kA));
  ASSERT_EQ(fake.wait_for_lines(1), std::vector<std::string>{line_of(state(5, 0.25, {"a"}))});
  // Stale and foreign states are dropped without an error; a state without seq always goes.
  EXPECT_TRUE(pad->handle(state(4, 0.5), kA));
  EXPECT_TRUE(pad->handle(state(5, 0.5), kA));
  EXPECT_TRUE(pad->handle(state(9, 0.5), kB));
  EXPECT_TRUE(pad->handle(state(std::nullopt, -0.75), kA));
  auto lines = settled_lines(fake, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{line_of(state(5, 0.25, {"a"})), line_of(state(std::nullopt, -0.75))}));
  // ... and the line without seq did not change the remembered one.
  EXPECT_TRUE(pad->handle(state(5, 0.1), kA));
  EXPECT_TRUE(pad->handle(state(6, 0.1), kA));
  lines = settled_lines(fake, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], line_of(state(6, 0.1)));

  // Parse errors reach the caller.
  EXPECT_EQ(pad->handle(json{{"leftX", 0}}, kA).error(), "controller state is missing buttons");
}

TEST(GamepadWorker, StaleStateSentRightAfterANewerOneNeverReachesTheHelper) {
  fixtures::FakeHelper fake("relay");
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  // The older one is dropped whether it meets the newer one still waiting or already written.
  for (std::uint64_t seq = 10; seq < 60; seq += 10) {
    ASSERT_TRUE(pad->handle(state(seq, 0.5), kA));
    ASSERT_TRUE(pad->handle(state(seq - 1, -0.5), kA));
  }
  fake.wait_for_lines(1);
  std::this_thread::sleep_for(300ms);
  auto lines = fake.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l, line_of(state(1, 0.5))) << "only the newer states are written";
}

TEST(GamepadWorker, SecondDeviceIsRefusedUntilReleaseWhichSendsTheNeutralLine) {
  fixtures::FakeHelper fake("relay");
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  ASSERT_TRUE(pad->handle(state(5, 1, {"b"}), kA));
  fake.wait_for_lines(1);

  auto refused = pad->activate(kB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the virtual controller is already in use by another paired device");

  pad->deactivate(kB);  // not the owner: nothing changes
  pad->deactivate(kA);
  auto lines = fake.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], kNeutral);
  const pid_t first = fake.starts()[0].first;
  EXPECT_TRUE(fixtures::wait_process_gone(first)) << "the released helper ends and is reaped";

  ASSERT_TRUE(pad->activate(kB));
  ASSERT_EQ(fake.starts().size(), 2u);
  // A fresh controller forgets the sequence: seq 1 is written again.
  ASSERT_TRUE(pad->handle(state(1, 0.5), kB));
  EXPECT_TRUE(pad->handle(state(3, 0.5), kA)) << "the former owner is dropped silently";
  lines = settled_lines(fake, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], line_of(state(1, 0.5)));
}

TEST(GamepadWorker, DroppingTheLastHandleReleasesTheController) {
  fixtures::FakeHelper fake("relay");
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  const pid_t helper = fake.starts()[0].first;
  pad.reset();
  EXPECT_EQ(fake.wait_for_lines(1), std::vector<std::string>{kNeutral});
  EXPECT_TRUE(fixtures::wait_process_gone(helper));
}

struct StartCase {
  const char* name;
  const char* mode;
  const char* error;
};

class GamepadHelperStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(GamepadHelperStart, FailureLeavesTheControllerIdle) {
  const StartCase& c = GetParam();
  fixtures::FakeHelper fake(c.mode);
  auto pad = start();
  auto r = pad->activate(kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), c.error);
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[0].first)) << "the helper is killed and reaped";
  // Idle: a state is dropped, and another device may try next.
  EXPECT_TRUE(pad->handle(state(1), kA));
  fake.set_mode("relay");
  EXPECT_TRUE(pad->activate(kB));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GamepadHelperStart,
    ::testing::Values(
        StartCase{"WrongLine", "wrong",
                  "Virtual HID helper could not create the controller; verify its entitlement and signing profile"},
        StartCase{"EndsFirst", "fail",
                  "Virtual HID helper could not create the controller; verify its entitlement and signing profile"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GamepadWorker, SilentHelperTimesOutIsKilledAndTheNextActivationWorks) {
  fixtures::FakeHelper fake("silent");
  gamepad::GamepadOptions o;
  o.handshake_limit = 300ms;
  auto pad = start(o);
  auto r = pad->activate(kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "virtual controller did not become ready");
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[0].first));

  fake.set_mode("relay");
  ASSERT_TRUE(pad->activate(kA));
  ASSERT_TRUE(pad->handle(state(1, 0.5), kA));
  EXPECT_EQ(fake.wait_for_lines(1), std::vector<std::string>{line_of(state(1, 0.5))});
}

TEST(GamepadWorker, ReadyAfterTheCallerGaveUpIsReleasedAtOnce) {
  fixtures::FakeHelper fake("late");
  fixtures::ScopedEnv delay("FAKE_HELPER_DELAY", "0.6");
  fixtures::LogCapture log;
  gamepad::GamepadOptions o;
  o.activation_limit = 200ms;
  o.handshake_limit = 5s;
  auto pad = start(o);
  auto r = pad->activate(kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "virtual controller did not become ready");

  // The helper says "ready" later: it is given the neutral line and ends.
  EXPECT_EQ(fake.wait_for_lines(1), std::vector<std::string>{kNeutral});
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[0].first));
  EXPECT_TRUE(log.wait_contains("[orbalune] virtual controller became ready after its activation gave up"));

  // Nobody owns it: the device that gave up is not served, another device may take it.
  EXPECT_TRUE(pad->handle(state(1), kA));
  fake.set_mode("relay");
  ASSERT_TRUE(pad->activate(kB));
  ASSERT_TRUE(pad->handle(state(2, 0.5), kB));
  auto lines = fake.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], line_of(state(2, 0.5)));
}

TEST(GamepadWorker, HelperThatExitsKeepsTheOwnerAndLogsEachFailedUpdate) {
  fixtures::FakeHelper fake("exit");
  fixtures::LogCapture log;
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  ASSERT_TRUE(fixtures::wait_process_ended(fake.starts()[0].first));
  ASSERT_TRUE(pad->handle(state(1), kA));
  EXPECT_TRUE(log.wait_contains("[orbalune] virtual controller update failed: Virtual HID helper exited unexpectedly"));
  EXPECT_EQ(pad->activate(kB).error(), "the virtual controller is already in use by another paired device");
  // Released and activated again: a fresh helper.
  pad->deactivate(kA);
  fake.set_mode("relay");
  ASSERT_TRUE(pad->activate(kA));
  EXPECT_EQ(fake.starts().size(), 2u);
}

TEST(GamepadWorker, HelperThatStopsReadingCostsAFailedUpdateAndTheOwnerKeepsIt) {
  fixtures::FakeHelper fake("stall");
  fixtures::LogCapture log;
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  // Each state is written on its own once the worker has taken the previous one; the pipe
  // fills after some hundred lines and the next write gives up.
  const std::string failure = "[orbalune] virtual controller update failed: Virtual HID helper write failed: ";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::uint64_t seq = 1; !log.contains(failure) && std::chrono::steady_clock::now() < deadline; ++seq) {
    ASSERT_TRUE(pad->handle(state(seq, 0.5, {"a", "b", "x", "y"}), kA));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(log.contains(failure));
  EXPECT_EQ(pad->activate(kB).error(), "the virtual controller is already in use by another paired device");
  const pid_t helper = fake.starts()[0].first;
  pad->deactivate(kA);
  EXPECT_TRUE(fixtures::wait_process_gone(helper)) << "a helper that reads nothing is killed after the grace";
}

TEST(GamepadWorker, MissingOrUnstartableHelper) {
  fixtures::TempDir dir;
  {
    fixtures::ScopedEnv env("BRISQUELL_ZUZARED_HELPER", (dir.path() / "absent").string());
    auto pad = start();
    EXPECT_EQ(pad->activate(kA).error(), "Orbalune's signed Virtual HID helper is missing from the app bundle");
  }
  const auto not_executable = dir.path() / "keelhid";
  std::ofstream(not_executable) << "#!/bin/sh\necho ready\n";
  ::chmod(not_executable.c_str(), 0644);
  fixtures::ScopedEnv env("BRISQUELL_ZUZARED_HELPER", not_executable.string());
  auto pad = start();
  EXPECT_EQ(pad->activate(kA).error(), "could not start Virtual HID helper: Permission denied");
}

TEST(GamepadWorker, ConcurrentProducersGiveNoMoreLinesThanStatesAndEndOnTheNewest) {
  fixtures::FakeHelper fake("relay");
  auto pad = start();
  ASSERT_TRUE(pad->activate(kA));
  constexpr std::uint64_t kPerThread = 500;
  constexpr std::uint64_t kTotal = 4 * kPerThread;
  std::atomic<std::uint64_t> next{1};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        const std::uint64_t seq = next.fetch_add(1);
        EXPECT_TRUE(pad->handle(state(seq, static_cast<double>(seq) / kTotal), kA));
      }
    });
  for (auto& p : producers) p.join();
  const std::string newest = line_of(state(kTotal, 1.0));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<std::string> lines;
  do {
    lines = fake.lines();
    if (!lines.empty() && lines.back() == newest) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), newest);
  EXPECT_LE(lines.size(), kTotal);
  // Every written state is newer than the one before.
  double previous = -1;
  for (const auto& l : lines) {
    const double x = json::parse(l)["leftX"].get<double>();
    EXPECT_GT(x, previous) << l;
    previous = x;
  }
}

}  // namespace
