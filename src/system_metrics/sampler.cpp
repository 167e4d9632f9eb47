#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/process.h"
#include "support/clock.h"
#include "support/saturate.h"
#include "support/text.h"
#include "support/utf8.h"
#include "system_metrics/system_metrics.h"

namespace system_metrics {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterfaceCacheLife = 15s;
constexpr auto kToolCacheLife = 8s;
constexpr const char* kRouteTool = "/sbin/route";
constexpr const char* kBatteryTool = "pmset";
constexpr const char* kTemperatureTool = "/Applications/Stats.app/Contents/Resources/smc";

using support::trim_ascii;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The whole text as a 32-bit float (a leading "+" allowed); none otherwise.
std::optional<float> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whole seconds from `then` to `now`.
std::int64_t whole_seconds(std::chrono::steady_clock::time_point then, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The tool's standard output when it started in time and exited with status 0.
std::optional<std::string> run_tool(const char* program, std::vector<std::string> args) {
  auto outcome = platform::process::run(program, args, platform::process::Options{kToolTimeLimit});
  if (!outcome || outcome->timed_out || !outcome->success()) return std::nullopt;
  return support::utf8_lossy(outcome->stdout_text);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool is_loopback(std::string_view name) {
  const std::string l = lower_ascii(name);
  return l == "lo" || l == "lo0" || l == "loopback";
}

// Used and total memory and the used share; the used figure is total minus available when the
// system gives none.
void add_memory(Sample& s, const std::optional<platform::MemoryFigures>& memory) {
  if (memory) {
    s.memory_total_bytes = memory->total_bytes;
    s.memory_used_bytes = std::min(memory->used_bytes, memory->total_bytes);
    if (s.memory_used_bytes == 0)
      s.memory_used_bytes = memory->available_bytes > memory->total_bytes ? 0 : memory->total_bytes - memory->available_bytes;
  }
  s.memory_percent = s.memory_total_bytes == 0
                         ? 0.0f
                         : static_cast<float>(s.memory_used_bytes) / static_cast<float>(s.memory_total_bytes) * 100.0f;
}

// Received and sent bytes as rates over the whole time since the previous sample; 0 when no
// time passed.
void add_network_rates(Sample& s, std::pair<std::uint64_t, std::uint64_t> bytes,
                       std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 2.220446049250313e-16) return;
  s.network_rx_bytes_per_sec = support::round_to_u64(static_cast<double>(bytes.first) / seconds);
  s.network_tx_bytes_per_sec = support::round_to_u64(static_cast<double>(bytes.second) / seconds);
}

// The hottest sensor whose label names the processor ("cpu", "package", "die") and the hottest
// whose label names the graphics ("gpu", "graphics"); one label may count for both.
void add_sensor_temperatures(Sample& s, const std::vector<platform::TemperatureSensor>& sensors) {
  for (const auto& sensor : sensors) {
    if (!std::isfinite(sensor.celsius)) continue;
    const std::string label = lower_ascii(sensor.label);
    auto raise = [&](std::optional<float>& slot) { slot = slot ? std::max(*slot, sensor.celsius) : sensor.celsius; };
    if (label.find("cpu") != std::string::npos || label.find("package") != std::string::npos ||
        label.find("die") != std::string::npos)
      raise(s.cpu_temperature_celsius);
    if (label.find("gpu") != std::string::npos || label.find("graphics") != std::string::npos)
      raise(s.gpu_temperature_celsius);
  }
}

// The battery tool's charge, charging state and power source; nothing when it fails.
void add_battery(Sample& s) {
  auto out = run_tool(kBatteryTool, {"-g", "batt"});
  if (!out) return;
  Battery b = parse_pmset(*out);
  s.battery_percent = b.percent;
  s.battery_is_charging = b.charging;
  s.power_source = std::move(b.power_source);
}

std::optional<float> mean(const std::vector<float>& values) {
  if (values.empty()) return std::nullopt;
  float sum = 0;
  for (float v : values) sum += v;
  return sum / static_cast<float>(values.size());
}

}  // namespace

float round_tenth(float value) { return std::round(value * 10.0f) / 10.0f; }

std::optional<std::string> parse_route_interface(std::string_view output) {
  for (auto line : support::split_lines(output)) {
    auto t = trim_ascii(line);
    if (!t.starts_with("interface:")) continue;
    auto value = trim_ascii(t.substr(10));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Battery parse_pmset(std::string_view output) {
  Battery b;
  const auto lines = support::split_lines(output);
  for (auto line : lines) {
    auto q = line.find('\'');
    if (q == std::string_view::npos) continue;
    auto rest = line.substr(q + 1);
    b.power_source = std::string(rest.substr(0, rest.find('\'')));
    break;
  }
  for (auto line : lines) {
    auto pct = line.find('%');
    if (pct == std::string_view::npos) continue;
    auto before = trim_ascii(line.substr(0, pct));
    auto space = before.find_last_of(" \t\r\v\f");
    auto word = space == std::string_view::npos ? before : before.substr(space + 1);
    b.percent = parse_float(word);
    const std::string lower = lower_ascii(line);
    b.charging = lower.find("charging") != std::string::npos && lower.find("discharging") == std::string::npos;
    break;
  }
  return b;
}

ToolTemperatures parse_smc(std::string_view output) {
  std::vector<float> cpu, gpu;
  for (auto line : support::split_lines(output)) {
    auto open = line.find('[');
    if (open == std::string_view::npos) continue;
    auto close = line.find(']', open + 1);
    if (close == std::string_view::npos) continue;
    auto key = line.substr(open + 1, close - open - 1);
    auto value = parse_float(trim_ascii(line.substr(close + 1)));
    if (!value || !(*value >= 1.0f && *value <= 130.0f) || key.size() < 2) continue;
    if (key.starts_with("TC") || key.starts_with("Tp") || key.starts_with("Te") || (key.size() > 2 && key.starts_with("TPD")))
      cpu.push_back(*value);
    if (key.starts_with("TG") || key.starts_with("Tg")) gpu.push_back(*value);
  }
  return {mean(cpu), mean(gpu)};
}

SystemMetricsSampler::SystemMetricsSampler() {
  cpu_times_ = platform::read_cpu_times();
  memory_ = platform::read_memory();
  interfaces_ = platform::read_interfaces();
  sensors_ = platform::read_temperature_sensors();
  previous_sample_ = support::steady_now();
}

void SystemMetricsSampler::refresh_counters() {
  // Processor: the busy share since the previous refresh; 0 when no time passed.
  auto times = platform::read_cpu_times();
  cpu_percent_ = 0;
  if (times && cpu_times_ && times->total > cpu_times_->total) {
    const double total = static_cast<double>(times->total - cpu_times_->total);
    const double busy = times->busy > cpu_times_->busy ? static_cast<double>(times->busy - cpu_times_->busy) : 0.0;
    cpu_percent_ = static_cast<float>(std::min(busy / total, 1.0) * 100.0);
  }
  if (times) cpu_times_ = times;
  memory_ = platform::read_memory();
  // Interfaces: the growth of each counter; one that went back (or is new) adds nothing.
  auto now = platform::read_interfaces();
  growth_.clear();
  for (const auto& i : now) {
    std::uint64_t rx = 0, tx = 0;
    for (const auto& before : interfaces_) {
      if (before.name != i.name) continue;
      rx = i.rx_bytes > before.rx_bytes ? i.rx_bytes - before.rx_bytes : 0;
      tx = i.tx_bytes > before.tx_bytes ? i.tx_bytes - before.tx_bytes : 0;
      break;
    }
    growth_[i.name] = {rx, tx};
  }
  interfaces_ = std::move(now);
}

std::optional<std::string> SystemMetricsSampler::default_interface(std::chrono::steady_clock::time_point now) {
  if (interface_looked_up_ && whole_seconds(*interface_looked_up_, now) < kInterfaceCacheLife.count())
    return interface_cache_;
  std::optional<std::string> found;
  if (auto out = run_tool(kRouteTool, {"-n", "get", "default"})) found = parse_route_interface(*out);
  interface_cache_ = found;
  interface_looked_up_ = now;
  return found;
}

std::pair<std::uint64_t, std::uint64_t> SystemMetricsSampler::network_growth(std::chrono::steady_clock::time_point now) {
  const auto def = default_interface(now);
  const bool listed = def && std::any_of(interfaces_.begin(), interfaces_.end(), [&](const auto& i) { return i.name == *def; });
  std::uint64_t rx = 0, tx = 0;
  for (const auto& [name, g] : growth_) {
    if (listed ? name != *def : is_loopback(name)) continue;
    rx = add_saturating(rx, g.first);
    tx = add_saturating(tx, g.second);
  }
  return {rx, tx};
}

void SystemMetricsSampler::add_tool_temperatures(Sample& s, std::chrono::steady_clock::time_point now) {
  if (s.cpu_temperature_celsius && s.gpu_temperature_celsius) return;
  refresh_tool_temperatures(now);
  if (!s.cpu_temperature_celsius) s.cpu_temperature_celsius = tool_cache_.cpu;
  if (!s.gpu_temperature_celsius) s.gpu_temperature_celsius = tool_cache_.gpu;
}

void SystemMetricsSampler::refresh_tool_temperatures(std::chrono::steady_clock::time_point now) {
  if (tool_ran_ && whole_seconds(*tool_ran_, now) < kToolCacheLife.count()) return;
  if (auto out = run_tool(kTemperatureTool, {"list", "-t"})) {
    tool_cache_ = parse_smc(*out);
  } else {
    tool_cache_ = {};
  }
  tool_ran_ = now;
}

Sample SystemMetricsSampler::sample() {
  refresh_counters();
  const auto now = support::steady_now();
  const auto elapsed = now - previous_sample_;
  previous_sample_ = now;
  sensors_ = platform::read_temperature_sensors();

  Sample s;
  add_memory(s, memory_);
  add_network_rates(s, network_growth(now), elapsed);
  add_sensor_temperatures(s, sensors_);
  add_tool_temperatures(s, now);
  add_battery(s);
  s.cpu_percent = cpu_percent_;
  return s;
}

}  // namespace system_metrics
