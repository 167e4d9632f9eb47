// System metrics: the tool-output parsers, the sampler over /proc and /sys fixtures and
// scripted tools, the system part of the state, the poller's tick and when it stands aside.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "fixtures/input_activity.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "platform/system_info.h"
#include "server/feature.h"
#include "support/blocking_pool.h"
#include "system_metrics/poller.h"
#include "system_metrics/system_metrics.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using system_metrics::Battery;
using system_metrics::ToolTemperatures;

constexpr const char* kSmc = "/Applications/Stats.app/Contents/Resources/smc";

// ---- parsers ----

TEST(ToolOutput, RouteGivesTheFirstNamedInterface) {
  EXPECT_EQ(system_metrics::parse_route_interface("   route to: default\ndestination: default\n  interface: en0\n"
                                                  "interface: en1\n"),
            "en0");
  EXPECT_EQ(system_metrics::parse_route_interface("interface:   \n  interface: utun3  \n"), "utun3");
  EXPECT_EQ(system_metrics::parse_route_interface("route: writing to routing socket: not in table\n"), std::nullopt);
  EXPECT_EQ(system_metrics::parse_route_interface("the interface: en0\n"), std::nullopt);
  EXPECT_EQ(system_metrics::parse_route_interface(""), std::nullopt);
}

TEST(ToolOutput, BatteryFigures) {
  struct Case {
    const char* text;
    Battery want;
  };
  const Case cases[] = {
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t95%; charging; 0:41 remaining present: true\n",
       {95.0f, true, "AC Power"}},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t47%; discharging; 3:10 remaining\n",
       {47.0f, false, "Battery Power"}},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; charged; 0:00 remaining\n", {100.0f, false, "AC Power"}},
      {"'UPS Power\n x 80.5%; AC attached; not charging\n", {80.5f, true, "UPS Power"}},  // "not charging" says charging
      {"Now drawing from 'AC Power'\n", {std::nullopt, std::nullopt, "AC Power"}},     // no "%" line
      {"no quotes\n-InternalBattery-0 (id=1)\tfull%; charging\n", {std::nullopt, true, std::nullopt}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(system_metrics::parse_pmset(c.text), c.want);
  }
}

TEST(ToolOutput, TemperatureToolKeysAndRanges) {
  // TC0P 48.25 counts; Tp01 0.5 is below 1 and TG0D 131 above 130.
  EXPECT_EQ(system_metrics::parse_smc("[TC0P]  48.25\n[Tp01]  0.5\n[TG0D]  131\n"), (ToolTemperatures{48.25f, std::nullopt}));
  EXPECT_EQ(system_metrics::parse_smc("[TC0P] 40\n[Te05] 50\n[TPDX] 60\n[TG0D] 70\n[Tg05] 80\n[TA0P] 90\n"),
            (ToolTemperatures{50.0f, 75.0f}));
  EXPECT_EQ(system_metrics::parse_smc("[TPD] 60\n[T] 60\n[TC0P] hot\n[TC1P]\n[TC2P 40\nTC3P] 40\n[TG0P] 1\n[TG1P] 130\n"),
            (ToolTemperatures{60.0f, 65.5f}));
  EXPECT_EQ(system_metrics::parse_smc(""), (ToolTemperatures{}));
}

TEST(ToolOutput, RoundingToOneTenthInFloats) {
  EXPECT_EQ(system_metrics::round_tenth(12.25f), 12.3f);
  EXPECT_EQ(system_metrics::round_tenth(0.05f), 0.1f);
  EXPECT_EQ(system_metrics::round_tenth(47.04f), 47.0f);
  EXPECT_EQ(system_metrics::round_tenth(-0.05f), -0.1f);
  EXPECT_EQ(system_metrics::round_tenth(99.99f), 100.0f);
}

TEST(LinuxSources, ProcFilesRead) {
  EXPECT_EQ(platform::parse_proc_stat("cpu  100 20 30 400 50 6 4 0 7 0\ncpu0 1 2 3 4\n"),
            (platform::CpuTimes{160, 610}));
  EXPECT_EQ(platform::parse_proc_stat("intr 1 2\n"), std::nullopt);
  EXPECT_EQ(platform::parse_proc_stat("cpu 1 x 3 4\n"), std::nullopt);
  EXPECT_EQ(platform::parse_meminfo("MemTotal:       16000 kB\nMemFree: 100 kB\nMemAvailable:    4000 kB\n"),
            (platform::MemoryFigures{16384000, 4096000, 12288000}));
  EXPECT_EQ(platform::parse_meminfo("MemFree: 1 kB\n"), std::nullopt);
  auto ifs = platform::parse_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0"
      "          0\n"
      "  eth0: 123456789 100 0 0 0 0 0 0 987654 50 0 0 0 0 0 0\n"
      "broken: 1 2\n");
  EXPECT_EQ(ifs, (std::vector<platform::InterfaceCounters>{{"lo", 1000, 1000}, {"eth0", 123456789, 987654}}));
}

// ---- the sampler ----

class Sampler : public ::testing::Test {
 protected:
  Sampler() {
    platform::sim_reset({{"sysRoot", root.path().string()}});
    platform::journal_clear();
    write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
    write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    net(0, 0, 0, 0);
  }

  void write(const std::string& rel, const std::string& text) {
    fs::path p = root.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void net(std::uint64_t eth_rx, std::uint64_t eth_tx, std::uint64_t wlan_rx, std::uint64_t lo_rx) {
    auto line = [](const char* name, std::uint64_t rx, std::uint64_t tx) {
      return std::string(name) + ": " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) + " 0 0 0 0 0 0 0\n";
    };
    write("proc/net/dev", "header\nheader\n" + line("lo", lo_rx, lo_rx) + line("eth0", eth_rx, eth_tx) +
                              line("wlan0", wlan_rx, 0));
  }
  void sensor(const std::string& hwmon, const std::string& name, int n, const std::string& label, long milli) {
    write("sys/class/hwmon/" + hwmon + "/name", name + "\n");
    if (!label.empty()) write("sys/class/hwmon/" + hwmon + "/temp" + std::to_string(n) + "_label", label + "\n");
    write("sys/class/hwmon/" + hwmon + "/temp" + std::to_string(n) + "_input", std::to_string(milli) + "\n");
  }
  void program(const std::string& name, json outcome) {
    json programs = platform::sim_get("programs", json::object());
    programs[name] = std::move(outcome);
    platform::sim_set("programs", programs);
  }
  std::size_t runs_of(const std::string& program) {
    std::size_t n = 0;
    for (const auto& e : platform::journal_entries("process.run")) n += e["program"] == program;
    return n;
  }

  fixtures::TempDir root;
  fixtures::ScopedManualClock clock;
};

TEST_F(Sampler, MemoryProcessorAndRatesOverTheWholeTimeSinceTheLastSample) {
  system_metrics::SystemMetricsSampler sampler;
  write("proc/stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");  // 100 busy of 200
  net(3000, 6000, 1500, 999999);
  clock->advance(3s);
  auto s = sampler.sample();
  EXPECT_EQ(s.memory_total_bytes, 1024000u);
  EXPECT_EQ(s.memory_used_bytes, 768000u);
  EXPECT_EQ(s.memory_percent, 75.0f);
  EXPECT_EQ(s.cpu_percent, 50.0f);
  // No default route: every interface but the loopback, over 3 s.
  EXPECT_EQ(s.network_rx_bytes_per_sec, 1500u);
  EXPECT_EQ(s.network_tx_bytes_per_sec, 2000u);
  // No time passed: rates 0, processor 0.
  EXPECT_EQ(sampler.sample().network_rx_bytes_per_sec, 0u);
  EXPECT_EQ(sampler.sample().cpu_percent, 0.0f);
}

TEST_F(Sampler, TheDefaultInterfaceAloneCountsAndIsLookedUpEvery15Seconds) {
  program("/sbin/route", {{"stdout", "   route to: default\n  interface: wlan0\n"}});
  system_metrics::SystemMetricsSampler sampler;
  net(3000, 0, 1000, 0);
  clock->advance(1s);
  EXPECT_EQ(sampler.sample().network_rx_bytes_per_sec, 1000u);
  auto runs = platform::journal_entries("process.run");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0], (json{{"api", "process.run"}, {"program", "/sbin/route"}, {"args", {"-n", "get", "default"}}}));
  clock->advance(14s);
  sampler.sample();
  EXPECT_EQ(runs_of("/sbin/route"), 1u);
  clock->advance(1s);  // 15 whole seconds since the lookup
  sampler.sample();
  EXPECT_EQ(runs_of("/sbin/route"), 2u);
  // A route that names an interface that is not listed counts everything but the loopback.
  program("/sbin/route", {{"stdout", "interface: en7\n"}});
  clock->advance(15s);
  net(4000, 0, 2000, 5000);
  EXPECT_EQ(sampler.sample().network_rx_bytes_per_sec, 133u);  // 2000 bytes over 15 s, the loopback left out
}

TEST_F(Sampler, SensorLabelsAndTheToolForWhatTheyLack) {
  sensor("hwmon0", "coretemp", 1, "Package id 0", 51500);
  sensor("hwmon0", "coretemp", 2, "Core 0", 70000);
  sensor("hwmon1", "acpitz", 1, "", 30000);
  program(kSmc, {{"stdout", "[TC0P] 40\n[TG0D] 61.5\n"}});
  system_metrics::SystemMetricsSampler sampler;
  auto s = sampler.sample();
  EXPECT_EQ(s.cpu_temperature_celsius, 51.5f);  // the sensor wins over the tool
  EXPECT_EQ(s.gpu_temperature_celsius, 61.5f);  // only the graphics value from the tool
  auto runs = platform::journal_entries("process.run");
  bool asked = false;
  for (const auto& r : runs) asked = asked || r == json{{"api", "process.run"}, {"program", kSmc}, {"args", {"list", "-t"}}};
  EXPECT_TRUE(asked);
  // The tool runs at most every 8 s; its values are used from the cache between runs.
  clock->advance(7s);
  EXPECT_EQ(sampler.sample().gpu_temperature_celsius, 61.5f);
  EXPECT_EQ(runs_of(kSmc), 1u);
  clock->advance(1s);
  program(kSmc, {{"exit", 1}});
  EXPECT_EQ(sampler.sample().gpu_temperature_celsius, std::nullopt);
  EXPECT_EQ(runs_of(kSmc), 2u);
}

TEST_F(Sampler, ALabelCanCountForBothAndTheToolStaysQuietWhenSensorsSuffice) {
  sensor("hwmon3", "amdgpu", 1, "GPU Die", 45250);
  system_metrics::SystemMetricsSampler sampler;
  auto s = sampler.sample();
  EXPECT_EQ(s.cpu_temperature_celsius, 45.25f);
  EXPECT_EQ(s.gpu_temperature_celsius, 45.25f);
  EXPECT_EQ(runs_of(kSmc), 0u);
}

TEST_F(Sampler, BatteryFromPmsetAndNothingWhenItFails) {
  program("pmset", {{"stdout", "Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t95%; charging; 0:41 remaining\n"}});
  system_metrics::SystemMetricsSampler sampler;
  auto s = sampler.sample();
  EXPECT_EQ(s.battery_percent, 95.0f);
  EXPECT_EQ(s.battery_is_charging, true);
  EXPECT_EQ(s.power_source, "AC Power");
  program("pmset", {{"exit", 1}, {"stdout", "Now drawing from 'AC Power'\n 50%; charging\n"}});
  s = sampler.sample();
  EXPECT_FALSE(s.battery_percent);
  EXPECT_FALSE(s.battery_is_charging);
  EXPECT_FALSE(s.power_source);
  platform::sim_fail("process.run", "could not start");
  s = sampler.sample();
  EXPECT_FALSE(s.power_source);
  EXPECT_EQ(s.memory_total_bytes, 1024000u);  // the rest still sampled
}

TEST_F(Sampler, AToolThatHangsIsKilledAndCountsAsNotStarted) {
  const std::string hangs = std::string(ORBALUNE_TEST_SOURCE_DIR) + "/fixtures/fake_tool_hangs.sh";
  program("/sbin/route", {{"run", hangs}});
  net(0, 0, 0, 0);
  system_metrics::SystemMetricsSampler sampler;
  net(500, 0, 500, 0);
  clock->advance(1s);
  // Its "interface: en9" line does not count: both interfaces are summed.
  EXPECT_EQ(sampler.sample().network_rx_bytes_per_sec, 1000u);
}

TEST_F(Sampler, MissingSourcesGiveZerosAndAbsences) {
  platform::sim_set("sysRoot", (root.path() / "nothing").string());
  system_metrics::SystemMetricsSampler sampler;
  auto s = sampler.sample();
  EXPECT_EQ(s, system_metrics::Sample{});
}

// ---- the system part of the state and the poller's tick ----

class MetricsState : public Sampler {
 protected:
  MetricsState() { attached = fixtures::attach_features(state, {fixtures::service_feature<server::InputActivity>(input)}); }

  // Runs one pass to its end on an io_context of its own.
  void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context runtime;
    bool finished = false;
    boost::asio::co_spawn(runtime, std::move(task), [&](std::exception_ptr e) { finished = !e; });
    runtime.run();
    ASSERT_TRUE(finished);
  }

  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state("phone-token");
  fixtures::PushCollector pushes{state};
  std::shared_ptr<fixtures::ClockInputActivity> input = std::make_shared<fixtures::ClockInputActivity>();
  server::AttachedFeatures attached;
};

TEST_F(MetricsState, FiguresAreRoundedAndStampedAndEveryNewStampIsAChange) {
  server::Model model("desktop");
  system_metrics::Sample s;
  s.cpu_percent = 12.25f;
  s.memory_percent = 47.04f;
  s.memory_total_bytes = 10;
  s.memory_used_bytes = 5;
  s.cpu_temperature_celsius = 0.05f;
  s.battery_percent = 80.0f;
  s.battery_is_charging = true;
  s.power_source = "AC Power";
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'123)));
  EXPECT_TRUE(system_metrics::set_system(model, s));
  const server::SystemState& got = model.app_state.system;
  EXPECT_EQ(got.cpu_percent, 12.3f);
  EXPECT_EQ(got.memory_percent, 47.0f);
  EXPECT_EQ(got.cpu_temperature_celsius, 0.1f);
  EXPECT_EQ(got.updated_at, "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(json(got).dump(),
            R"({"batteryIsCharging":true,"batteryPercent":80.0,"cpuPercent":12.3,"cpuTemperatureCelsius":0.1,)"
            R"("memoryPercent":47.0,"memoryTotalBytes":10,"memoryUsedBytes":5,"networkRxBytesPerSec":0,)"
            R"("networkTxBytesPerSec":0,"powerSource":"AC Power","updatedAt":"2027-01-15T08:00:00.123Z"})");
  EXPECT_FALSE(system_metrics::set_system(model, s));
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'124)));
  EXPECT_TRUE(system_metrics::set_system(model, s));
}

TEST_F(MetricsState, SkippedTicksSampleNothingAndTheNextRatesCoverTheGap) {
  auto pool = fixtures::test_blocking_pool();
  std::shared_ptr<system_metrics::SystemMetricsSampler> sampler;
  bool sampled = false;
  auto tick = [&]() -> boost::asio::awaitable<void> { sampled = co_await system_metrics::metrics_tick(state, *pool, sampler); };
  run(tick());
  ASSERT_TRUE(sampled);
  ASSERT_TRUE(sampler);
  auto patches = pushes.take();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"].size(), 1u);
  EXPECT_EQ(patches[0]["state"]["system"]["memoryTotalBytes"], 1024000);
  const std::size_t pmset_runs = runs_of("pmset");

  input->mark();  // hot for 3 s
  for (int i = 0; i < 2; ++i) {
    net(1000 * (i + 1), 0, 0, 0);
    clock->advance(1s);
    run(tick());
    EXPECT_FALSE(sampled);
  }
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_EQ(runs_of("pmset"), pmset_runs);
  net(4000, 0, 0, 0);
  clock->advance(2s);
  run(tick());
  ASSERT_TRUE(sampled);
  patches = pushes.take();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["state"]["system"]["networkRxBytesPerSec"], 1000);  // 4000 bytes over 4 s
}

TEST_F(MetricsState, ThePollersStandAsideWhileInputIsHotOrASecondScreenRuns) {
  auto displays = std::make_shared<fixtures::DispatchDisplays>(std::make_shared<fixtures::CallLog>());
  attached.stop();
  state.features.reset();
  attached = fixtures::attach_features(
      state, {fixtures::service_feature<server::InputActivity>(input),
              fixtures::service_feature<virtual_display::VirtualDisplaySessionManager>(displays)});
  EXPECT_FALSE(system_metrics::pollers_stand_aside(state));
  input->mark();
  EXPECT_TRUE(system_metrics::pollers_stand_aside(state));
  clock->advance(3s);  // the hot window has passed
  EXPECT_FALSE(system_metrics::pollers_stand_aside(state));
  displays->add_display("tablet");
  EXPECT_TRUE(system_metrics::pollers_stand_aside(state));
}

TEST_F(MetricsState, ThePollerSamplesOnlyWhileADeviceListens) {
  auto pool = fixtures::test_blocking_pool();
  server::CompanionState quiet = fixtures::paired_state("phone-token");  // no session subscribed
  std::shared_ptr<system_metrics::SystemMetricsSampler> sampler;
  bool sampled = true;
  auto tick = [&]() -> boost::asio::awaitable<void> { sampled = co_await system_metrics::metrics_tick(quiet, *pool, sampler); };
  const std::size_t pmset_runs = runs_of("pmset");
  EXPECT_FALSE(system_metrics::devices_listen(quiet));
  run(tick());
  EXPECT_FALSE(sampled);
  EXPECT_FALSE(sampler);
  EXPECT_EQ(runs_of("pmset"), pmset_runs) << "nothing was read";
  {
    auto session = quiet.broadcast_tx.subscribe();
    EXPECT_TRUE(system_metrics::devices_listen(quiet));
    run(tick());
    EXPECT_TRUE(sampled);
    EXPECT_GT(runs_of("pmset"), pmset_runs);
    auto patch = session.try_recv();
    ASSERT_TRUE(patch.item);
    EXPECT_NE(patch.item->find("\"system\""), std::string::npos);
  }
  const std::size_t after_session = runs_of("pmset");
  run(tick());  // the session has gone
  EXPECT_FALSE(sampled);
  EXPECT_EQ(runs_of("pmset"), after_session);
}

TEST_F(MetricsState, WithoutAnInputActivityInputIsNeverHot) {
  server::CompanionState bare = fixtures::paired_state("phone-token");  // no features, no services
  EXPECT_FALSE(system_metrics::pollers_stand_aside(bare));
  server::CompanionState other = fixtures::paired_state("phone-token");
  auto none = fixtures::attach_features(other, {});
  input->mark();  // the activity of another program
  EXPECT_FALSE(system_metrics::pollers_stand_aside(other));
  EXPECT_TRUE(system_metrics::pollers_stand_aside(state));
}

}  // namespace
