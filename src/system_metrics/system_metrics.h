// System metrics: processor load, memory, network throughput, temperatures and battery,
// sampled from the system information facility and three tools ("/sbin/route", "pmset" and
// the optional smc tool of the Stats application).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.h"

namespace server {
struct CompanionState;  // server/state.h
class Feature;          // server/feature.h
}  // namespace server

namespace system_metrics {

// The system part of the application state as a feature of the companion server: its poller
// samples the figures every second while a device listens (devices_listen) and pushes them
// when they change.
std::shared_ptr<server::Feature> feature();

// Whether the state's pollers (the system figures', the now-playing one) stand aside now: input
// is hot (the server::InputActivity of the state's features; none is never hot) or a
// second-screen session runs (no display manager counts as none).
bool pollers_stand_aside(const server::CompanionState& state);

// Whether any device takes the state's pushes now: a WebSocket or cable session (the desktop
// window's among them) subscribed to its broadcast. The pollers read only while one does; with
// nobody to tell, their figures would go unseen. A session that opens gets its snapshot, and
// the pollers' next tick, at most one period later, brings their parts up to date.
bool devices_listen(const server::CompanionState& state);

// One sample.
struct Sample {
  float cpu_percent = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  float memory_percent = 0;
  std::uint64_t network_rx_bytes_per_sec = 0;
  std::uint64_t network_tx_bytes_per_sec = 0;
  std::optional<float> cpu_temperature_celsius;
  std::optional<float> gpu_temperature_celsius;
  std::optional<float> battery_percent;
  std::optional<bool> battery_is_charging;
  std::optional<std::string> power_source;

  bool operator==(const Sample&) const = default;
};

// Rounded to 0.1 in 32-bit floats: times 10, to the nearest whole number (halves away from
// zero), divided by 10.
float round_tenth(float value);

// The default interface in "/sbin/route -n get default" output: the value of the first line
// that, trimmed, begins with "interface:" and has a non-empty value.
std::optional<std::string> parse_route_interface(std::string_view output);

struct Battery {
  std::optional<float> percent;
  std::optional<bool> charging;
  std::optional<std::string> power_source;
  bool operator==(const Battery&) const = default;
};
// "pmset -g batt" output.
Battery parse_pmset(std::string_view output);

struct ToolTemperatures {
  std::optional<float> cpu;
  std::optional<float> gpu;
  bool operator==(const ToolTemperatures&) const = default;
};
// "smc list -t" output: "[key] value" lines; the means of the processor and graphics keys.
ToolTemperatures parse_smc(std::string_view output);

// How long a tool may run before it is killed and counted as not started.
inline constexpr std::chrono::seconds kToolTimeLimit{5};

class SystemMetricsSampler {
 public:
  // Reads the processor, memory, interface and sensor figures once; both caches empty; the
  // previous-sample time is now (process clock).
  SystemMetricsSampler();

  // One sample; blocks (runs up to three tools) and never fails: a missing figure is absent
  // or 0. In turn: the counters, the memory, the network rates, the sensors' temperatures, the
  // temperature tool's for what they lack, the battery, the processor usage.
  Sample sample();

 private:
  // The processor's busy share, the memory and the growth of every interface's counters since
  // the previous refresh.
  void refresh_counters();
  // The default route's interface, looked up at most every 15 s.
  std::optional<std::string> default_interface(std::chrono::steady_clock::time_point now);
  // The received and sent bytes of the default interface, or of every interface but the
  // loopback when it is unknown or not listed.
  std::pair<std::uint64_t, std::uint64_t> network_growth(std::chrono::steady_clock::time_point now);
  // The temperature tool's values for what the sensors lack; a sensor value always wins.
  void add_tool_temperatures(Sample& s, std::chrono::steady_clock::time_point now);
  // Runs the temperature tool at most every 8 s.
  void refresh_tool_temperatures(std::chrono::steady_clock::time_point now);

  std::optional<platform::CpuTimes> cpu_times_;
  float cpu_percent_ = 0;
  std::optional<platform::MemoryFigures> memory_;
  std::vector<platform::InterfaceCounters> interfaces_;
  // Growth of each interface's counters at the last refresh.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> growth_;
  std::vector<platform::TemperatureSensor> sensors_;
  std::chrono::steady_clock::time_point previous_sample_;

  std::optional<std::string> interface_cache_;
  std::optional<std::chrono::steady_clock::time_point> interface_looked_up_;

  ToolTemperatures tool_cache_;
  std::optional<std::chrono::steady_clock::time_point> tool_ran_;
};

}  // namespace system_metrics
