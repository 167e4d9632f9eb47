#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/common.h"
#include "fixtures/fake_helper.h"
#include "virtual_hid/virtual_hid.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using virtual_hid::StartOptions;
using virtual_hid::VirtualHidProcess;

namespace {

void touch_executable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Short limits so the failure cases do not make the suite slow; the 2-second default is
// checked once on its own.
StartOptions quick() {
  StartOptions o;
  o.handshake_limit = 400ms;
  o.exit_grace = 100ms;
  return o;
}

}  // namespace

TEST(HelperPath, VariableNamingARegularFileWinsAndAnythingElseFallsBackToTheCandidates) {
  fixtures::TempDir tmp;
  const fs::path exe_dir = tmp.path() / "Contents" / "MacOS";
  fs::create_directories(exe_dir);
  const fs::path named = tmp.path() / "custom-helper";
  touch_executable(named);

  // Nothing beside the executable yet.
  EXPECT_EQ(virtual_hid::find_helper(named.c_str(), exe_dir), named);
  for (const char* ignored : {"", "/nonexistent/keelhid", tmp.path().c_str()})
    EXPECT_EQ(virtual_hid::find_helper(ignored, exe_dir), std::nullopt) << ignored;
  EXPECT_EQ(virtual_hid::find_helper(nullptr, exe_dir), std::nullopt);
  EXPECT_EQ(virtual_hid::find_helper(nullptr, std::nullopt), std::nullopt);

  // The candidates, added from the last to the first: each new one takes precedence.
  const fs::path candidates[] = {
      exe_dir / "../Resources/keelhid",
      exe_dir / "../Helpers/keelhid",
      exe_dir / "keelhid",
      exe_dir / "../Helpers/Orbalune HID Helper.app/Contents/MacOS/keelhid",
  };
  for (const auto& c : candidates) {
    touch_executable(c);
    EXPECT_EQ(virtual_hid::find_helper("", exe_dir), c);
    EXPECT_EQ(virtual_hid::find_helper(tmp.path().c_str(), exe_dir), c) << "a directory in the variable is ignored";
    EXPECT_EQ(virtual_hid::find_helper(named.c_str(), exe_dir), named);
  }
  // A directory where a candidate should be does not count.
  fixtures::TempDir other;
  fs::create_directories(other.path() / "bin" / "keelhid");
  EXPECT_EQ(virtual_hid::find_helper(nullptr, other.path() / "bin"), std::nullopt);
}

TEST(HelperPath, ReadsTheEnvironment) {
  fixtures::FakeHelper fake;
  EXPECT_EQ(virtual_hid::helper_path(), fixtures::FakeHelper::program());
}

TEST(HelperStart, ReadyHelperGetsItsModeAndReceivesCompactLines) {
  fixtures::FakeHelper fake("ready");
  auto p = VirtualHidProcess::start("--keyboard");
  ASSERT_TRUE(p);
  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, p->pid());
  EXPECT_EQ(starts[0].second, "--keyboard");
  EXPECT_EQ(p->running(), true);

  EXPECT_TRUE(p->send_json({{"type", "keyboard"}, {"modifiers", 8}, {"keys", {6}}}));
  EXPECT_TRUE(p->send_json({{"type", "move"}, {"dx", 0.1}, {"dy", -2.5}}));
  EXPECT_TRUE(p->send_json({{"type", "scroll"}, {"dx", 0}, {"dy", -50}}));
  auto lines = fake.wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"keys":[6],"modifiers":8,"type":"keyboard"})");
  EXPECT_EQ(lines[1], R"({"dx":0.1,"dy":-2.5,"type":"move"})");
  EXPECT_EQ(lines[2], R"({"dx":0,"dy":-50,"type":"scroll"})");
}

TEST(HelperStart, PointerModeHasNoArgument) {
  fixtures::FakeHelper fake("ready");
  auto p = VirtualHidProcess::start(std::nullopt);
  ASSERT_TRUE(p);
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(fake.starts()[0].second, "");
}

TEST(HelperStart, NoHelperMeansNone) {
  fixtures::TempDir tmp;
  fixtures::ScopedEnv env("BRISQUELL_ZUZARED_HELPER", (tmp.path() / "missing").string());
  // Nothing named keelhid sits beside the test binary, so the search finds nothing.
  EXPECT_FALSE(virtual_hid::helper_path());
  EXPECT_FALSE(VirtualHidProcess::start(std::nullopt));
  // A file that cannot be executed cannot be started.
  std::ofstream(tmp.path() / "plain") << "not a program\n";
  EXPECT_FALSE(VirtualHidProcess::start_program(tmp.path() / "plain", std::nullopt, quick()));
}

TEST(HelperStart, HandshakeAnswersOtherThanReadyAreRefusedAndTheHelperIsKilledAndReaped) {
  fixtures::FakeHelper fake;
  struct Case {
    const char* mode;
    bool accepted;
  } cases[] = {
      {"spaced", true},  // " ready \r" with surrounding white space counts
      {"wrong", false},  // "READY": the helper keeps running until it is killed
      {"fail", false},   // exits with status 2 without a line
  };
  for (const auto& c : cases) {
    fake.set_mode(c.mode);
    auto before = fake.starts().size();
    auto p = VirtualHidProcess::start_program(fake.program(), std::nullopt, quick());
    EXPECT_EQ(static_cast<bool>(p), c.accepted) << c.mode;
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), before + 1) << c.mode;
    if (!c.accepted) {
      EXPECT_TRUE(fixtures::process_gone(starts.back().first)) << c.mode << " left a process or zombie";
    }
  }
}

TEST(HelperStart, SilentHelperGivesUpAfterTheLimitItsInputIsClosedAndItIsReaped) {
  fixtures::FakeHelper fake;
  // "mute" reads its input and ends by itself once the input is closed.
  fake.set_mode("mute");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(VirtualHidProcess::start_program(fake.program(), std::nullopt, quick()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[0].first));

  // "silent" never reads, so it is killed after the grace period.
  fake.set_mode("silent");
  EXPECT_FALSE(VirtualHidProcess::start_program(fake.program(), std::nullopt, quick()));
  ASSERT_EQ(fake.starts().size(), 2u);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[1].first));
}

TEST(HelperStart, TheDefaultHandshakeLimitIsTwoSeconds) {
  fixtures::FakeHelper fake("mute");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(VirtualHidProcess::start(std::nullopt));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  ASSERT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(fixtures::wait_process_gone(fake.starts()[0].first));
}

TEST(HelperWrite, AHelperThatExitedRefusesLinesAndIsReaped) {
  fixtures::FakeHelper fake("exit");
  auto p = VirtualHidProcess::start_program(fake.program(), std::nullopt, quick());
  ASSERT_TRUE(p);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p->running() != false && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(p->running(), false);
  EXPECT_TRUE(fixtures::process_gone(p->pid()));
  EXPECT_FALSE(p->send_json({{"type", "click"}}));
}

TEST(HelperWrite, AKilledHelperBreaksThePipeWithoutKillingUs) {
  fixtures::FakeHelper fake("stall");
  auto p = VirtualHidProcess::start_program(fake.program(), std::nullopt, quick());
  ASSERT_TRUE(p);
  ASSERT_EQ(::kill(p->pid(), SIGKILL), 0);
  // Whether the exit is seen first or the write meets the broken pipe, the line is refused
  // (and SIGPIPE does not end the test process).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) refused = !p->send_line(R"({"type":"click"})");
  EXPECT_TRUE(refused);
  EXPECT_FALSE(p->send_line(R"({"type":"click"})"));
}

TEST(HelperWrite, AHelperThatStopsReadingNeverBlocksTheWriter) {
  fixtures::FakeHelper fake("stall");
  auto p = VirtualHidProcess::start_program(fake.program(), std::nullopt, quick());
  ASSERT_TRUE(p);
  const std::string line(200, 'x');
  int written = 0;
  std::chrono::steady_clock::duration refused_after{};
  for (int i = 0; i < 100000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = p->send_line(line);
    if (!ok) {
      refused_after = std::chrono::steady_clock::now() - t0;
      break;
    }
    ++written;
  }
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 100000) << "the pipe never filled";
  // The refused write waited for room (the 20 ms limit) and then gave up; the bound here is
  // generous so a loaded machine does not fail the test, but a blocking write would hang.
  EXPECT_GE(refused_after, 15ms);
  EXPECT_LT(refused_after, 2s);
  // Later writes to the stalled helper answer at once instead of waiting again.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(p->send_line(line));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);

  // Discarding it closes its input; it does not end by itself, so it is killed and reaped.
  pid_t pid = p->pid();
  p.reset();
  EXPECT_TRUE(fixtures::wait_process_gone(pid));
}

TEST(HelperWrite, DiscardingAHelperClosesItsInputAndReapsIt) {
  fixtures::FakeHelper fake("ready");
  auto p = VirtualHidProcess::start_program(fake.program(), std::nullopt, quick());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->send_line(R"({"type":"click"})"));
  pid_t pid = p->pid();
  p.reset();
  EXPECT_TRUE(fixtures::wait_process_gone(pid));
  EXPECT_EQ(fake.lines(), std::vector<std::string>{R"({"type":"click"})"});
}
