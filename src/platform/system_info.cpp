#include "platform/system_info.h"

#include <unistd.h>

#include <climits>
#include <algorithm>
#include <charconv>
#include <sstream>

#include "platform/journal.h"
#include "platform/sim.h"
#include "support/private_file.h"
#include "support/text.h"

namespace platform {
namespace {
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}
std::string machine_info_pretty_hostname() {
  auto text = support::read_file("/etc/machine-info");
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) return unquote(line.substr(16));
  }
  return {};
}
}  // namespace

support::Result<std::string> computer_name() {
  if (auto f = sim_failure("scutil.computer_name")) return support::fail(*f);
  auto seeded = sim_get("computerName");
  if (seeded.is_string()) return seeded.get<std::string>();
  std::string pretty = machine_info_pretty_hostname();
  if (!pretty.empty()) return pretty;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return support::fail("computer name unavailable");
  return std::string(buf);
}

support::Result<std::string> os_version() {
  if (auto f = sim_failure("sw_vers.product_version")) return support::fail(*f);
  auto v = sim_get("osVersion");
  if (v.is_string()) return v.get<std::string>();
  return std::string("15.0");
}


namespace {

// Empty when unreadable; under a seeded "sysRoot" a FIFO or folder in a file's place is too.
std::string read_text(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  return text ? std::move(*text) : std::string();
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::uint64_t> to_u64(std::string_view w) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t kib_to_bytes(std::uint64_t kib) { return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024; }

}  // namespace

std::filesystem::path system_root() {
  auto root = sim_get("sysRoot");
  if (root.is_string() && !root.get<std::string>().empty()) return root.get<std::string>();
  return "/";
}

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  for (auto line : support::split_lines(text)) {
    auto w = words(line);
    if (w.empty() || w[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is counted in user already)
    CpuTimes t;
    std::uint64_t idle = 0;
    for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
      auto v = to_u64(w[i]);
      if (!v) return std::nullopt;
      t.total = add_saturating(t.total, *v);
      if (i == 4 || i == 5) idle = add_saturating(idle, *v);
    }
    if (w.size() < 5) return std::nullopt;
    t.busy = t.total - std::min(idle, t.total);
    return t;
  }
  return std::nullopt;
}

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  for (auto line : support::split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    auto w = words(line.substr(colon + 1));
    if (w.empty()) continue;
    auto v = to_u64(w[0]);
    if (!v) continue;
    if (key == "MemTotal") total = kib_to_bytes(*v);
    if (key == "MemAvailable") available = kib_to_bytes(*v);
  }
  if (!total) return std::nullopt;
  MemoryFigures m;
  m.total_bytes = *total;
  m.available_bytes = available.value_or(0);
  m.used_bytes = available ? (*total > *available ? *total - *available : 0) : 0;
  return m;
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for (auto line : support::split_lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = support::trim_ascii(line.substr(0, colon));
    if (name.empty()) continue;
    auto w = words(line.substr(colon + 1));
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
    if (w.size() < 9) continue;
    auto rx = to_u64(w[0]);
    auto tx = to_u64(w[8]);
    if (!rx || !tx) continue;
    out.push_back({std::string(name), *rx, *tx});
  }
  return out;
}

std::optional<CpuTimes> read_cpu_times() { return parse_proc_stat(read_text(system_root() / "proc/stat")); }

std::optional<MemoryFigures> read_memory() { return parse_meminfo(read_text(system_root() / "proc/meminfo")); }

std::vector<InterfaceCounters> read_interfaces() { return parse_net_dev(read_text(system_root() / "proc/net/dev")); }

std::vector<TemperatureSensor> read_temperature_sensors() {
  std::vector<TemperatureSensor> out;
  std::error_code ec;
  const auto base = system_root() / "sys/class/hwmon";
  std::vector<std::filesystem::path> dirs;
  for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    dirs.push_back(it->path());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    const std::string name(support::trim_ascii(read_text(dir / "name")));
    std::vector<std::string> inputs;
    std::error_code ec2;
    for (auto it = std::filesystem::directory_iterator(dir, ec2); !ec2 && it != std::filesystem::directory_iterator();
         it.increment(ec2)) {
      const std::string file = it->path().filename().string();
      if (file.starts_with("temp") && file.ends_with("_input")) inputs.push_back(file);
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
      const std::string raw = read_text(dir / input);
      auto milli_text = support::trim_ascii(raw);
      long long milli = 0;
      auto [p, perr] = std::from_chars(milli_text.data(), milli_text.data() + milli_text.size(), milli);
      if (perr != std::errc() || p != milli_text.data() + milli_text.size()) continue;
      const std::string stem = input.substr(0, input.size() - 6);  // "tempN"
      std::string label(support::trim_ascii(read_text(dir / (stem + "_label"))));
      if (label.empty()) label = stem;
      out.push_back({name.empty() ? label : name + " " + label, static_cast<float>(static_cast<double>(milli) / 1000.0)});
    }
  }
  return out;
}

}  // namespace platform
