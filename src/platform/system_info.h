// System facts the program reads from the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace platform {

// The computer name as the system's configuration tool reports it ("scutil --get
// ComputerName"). Simulated: the state key "computerName" when seeded, else the pretty
// host name of /etc/machine-info, else gethostname(). Api "scutil.computer_name".
support::Result<std::string> computer_name();

// Operating-system version as "major.minor[.patch]" ("sw_vers -productVersion").
// Simulated: state key "osVersion", default "15.0". Api "sw_vers.product_version".
support::Result<std::string> os_version();


// ---- Processor, memory, network and sensor figures (Linux sources) ----
//
// Read from /proc/stat, /proc/meminfo, /proc/net/dev and /sys/class/hwmon. The state key
// "sysRoot" (a directory) replaces "/" for these files, for test fixtures.

// The directory that stands for "/": "sysRoot" when seeded, else "/".
std::filesystem::path system_root();

// The aggregate "cpu" line of /proc/stat, in clock ticks: busy (everything but idle and
// iowait) and total.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  bool operator==(const CpuTimes&) const = default;
};
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// /proc/meminfo in bytes: used = MemTotal - MemAvailable (0 when available exceeds total).
struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const MemoryFigures&) const = default;
};
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

// One interface of /proc/net/dev with its byte counters.
struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool operator==(const InterfaceCounters&) const = default;
};
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

// One temperature sensor: "<hwmon name> <temp label>" and degrees Celsius.
struct TemperatureSensor {
  std::string label;
  float celsius = 0;
  bool operator==(const TemperatureSensor&) const = default;
};

// Each reader reads its files under system_root(); what cannot be read is absent or empty.
std::optional<CpuTimes> read_cpu_times();
std::optional<MemoryFigures> read_memory();
std::vector<InterfaceCounters> read_interfaces();
std::vector<TemperatureSensor> read_temperature_sensors();

}  // namespace platform
