#include "platform/system_info.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform {
namespace {
std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}
std::string machine_info_pretty_hostname() {
  std::ifstream in("/etc/machine-info");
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

}  // namespace platform
