// OrbaluneCameraDiscovery as a process against the simulated device list, and its loop with
// a stepped clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "fixtures/common.h"
#include "probe/discovery.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kUid = "B2C8B733-EAC7-4DCA-BA2A-BEE0E7D16B77";

struct Ran {
  int status = -1;
  std::chrono::steady_clock::duration took{};
  std::string out;
  std::string err;
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

Ran run_probe(const fixtures::TempDir& dir, const json& devices) {
  const auto state = dir.path() / "sim.json";
  std::ofstream(state) << json{{"cameraDevices", devices}}.dump();
  const auto out = dir.path() / "out";
  const auto err = dir.path() / "err";
  const std::string command = "ORBALUNE_SIM_STATE='" + state.string() + "' '" PROBE_BINARY "' >'" + out.string() +
                              "' 2>'" + err.string() + "' </dev/null";
  Ran ran;
  const auto started = std::chrono::steady_clock::now();
  const int raw = std::system(command.c_str());
  ran.took = std::chrono::steady_clock::now() - started;
  ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  ran.out = read_text(out);
  ran.err = read_text(err);
  return ran;
}

TEST(ProbeProcess, PresentAndAliveAnswersAtOnce) {
  fixtures::TempDir dir;
  const auto ran = run_probe(dir, json::array({json{{"uid", "FaceTime"}, {"alive", true}},
                                               json{{"uid", kUid}, {"alive", true}}}));
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(ran.out.empty());
  EXPECT_TRUE(ran.err.empty());
}

TEST(ProbeProcess, AbsentOrNotAliveAnswersTwoAfterTheDeadline) {
  for (const json& devices : {json::array(), json::array({json{{"uid", kUid}, {"alive", false}}})}) {
    fixtures::TempDir dir;
    const auto ran = run_probe(dir, devices);
    EXPECT_EQ(ran.status, 2) << devices;
    EXPECT_GE(ran.took, 1250ms) << devices;
    EXPECT_TRUE(ran.out.empty());
    EXPECT_TRUE(ran.err.empty());
  }
}

// A clock that moves only when the loop waits.
struct SteppedLoop {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::steady_clock::duration> waits;
  int attempts = 0;
  int alive_from = -1;  // the attempt from which the device is alive; -1 never

  probe::Loop loop() {
    probe::Loop l;
    l.now = [this] { return now; };
    l.wait = [this](std::chrono::steady_clock::duration d) {
      waits.push_back(d);
      now += d;
    };
    l.queries.list_size = [] { return platform::cmio::SizeAnswer{0, 4}; };
    l.queries.list = [](std::uint32_t) { return platform::cmio::ListAnswer{0, 4, {40}}; };
    l.queries.uid = [](platform::cmio::ObjectId) { return platform::cmio::UidAnswer{0, 8, kUid}; };
    l.queries.alive = [this](platform::cmio::ObjectId) {
      ++attempts;
      const bool alive = alive_from >= 0 && attempts >= alive_from;
      return platform::cmio::AliveAnswer{0, 4, alive ? 1u : 0u};
    };
    return l;
  }
};

TEST(ProbeLoop, WaitsInFiftyMillisecondSlicesUntilTheDeadline) {
  SteppedLoop s;
  EXPECT_EQ(probe::discover(s.loop()), probe::kAbsent);
  EXPECT_EQ(s.attempts, 25);
  EXPECT_EQ(s.waits.size(), 25u);
  for (auto w : s.waits) EXPECT_EQ(w, 50ms);

  SteppedLoop present;
  present.alive_from = 1;
  EXPECT_EQ(probe::discover(present.loop()), probe::kPresent);
  EXPECT_TRUE(present.waits.empty()) << "found at once, without waiting";

  SteppedLoop later;
  later.alive_from = 4;
  EXPECT_EQ(probe::discover(later.loop()), probe::kPresent);
  EXPECT_EQ(later.waits.size(), 3u);
}

TEST(ProbeLoop, TheLastSliceIsCutToTheDeadline) {
  SteppedLoop s;
  auto loop = s.loop();
  // Every attempt itself takes 30 ms.
  auto alive = loop.queries.alive;
  loop.queries.alive = [&](platform::cmio::ObjectId id) {
    s.now += 30ms;
    return alive(id);
  };
  EXPECT_EQ(probe::discover(loop), probe::kAbsent);
  ASSERT_FALSE(s.waits.empty());
  EXPECT_LT(s.waits.back(), 50ms);
  EXPECT_GE(s.now, std::chrono::steady_clock::time_point{} + 1250ms);
  EXPECT_LT(s.now, std::chrono::steady_clock::time_point{} + 1250ms + 50ms + 30ms);
}

}  // namespace
