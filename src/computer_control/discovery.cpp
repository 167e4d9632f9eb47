// Finding the other computers nearby: 3 seconds of DNS service discovery, the rules a sighting
// must pass, one entry per desktop id (the first sighting's name and certificate win), and
// the fastest reachable address of each.
#include <algorithm>

#include "computer_control/computer_control.h"
#include "server/config.h"
#include "support/utf8.h"

namespace computer_control {

namespace {

const std::optional<std::string>* txt_value(const ResolvedService& s, std::string_view key) {
  for (const auto& [k, v] : s.txt)
    if (k == key) return &v;
  return nullptr;
}

bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

struct Entry {
  NearbyComputer computer;
  std::vector<boost::asio::ip::address_v4> addresses;
};

}  // namespace

std::optional<NearbyComputer> nearby_entry(const ResolvedService& s, std::string_view own_id) {
  const auto* id = txt_value(s, "id");
  const auto* fp = txt_value(s, "fp");
  if (!id || !*id || !fp || !*fp) return std::nullopt;
  if (**id == own_id) return std::nullopt;
  if ((*id)->empty() || (*id)->size() > 128) return std::nullopt;
  const auto* version = txt_value(s, "version");
  if (!version || !*version || **version != "3") return std::nullopt;
  if ((*fp)->size() != 64 || s.port != kPeerHttpPort) return std::nullopt;
  if (!all_hex(**fp)) return std::nullopt;
  if (s.ipv4.empty()) return std::nullopt;
  std::string_view name = s.full_name;
  if (auto at = name.find("._brisquell."); at != std::string_view::npos) name = name.substr(0, at);
  return NearbyComputer{**id, std::string(support::trim_unicode_space(name)), "", **fp};
}

support::Result<std::vector<NearbyComputer>> discover_nearby_computers(const DiscoveryTools& tools) {
  auto browser = tools.browser();
  if (!browser) return support::fail(browser.error());
  if (auto started = (*browser)->browse(kServiceType); !started) return support::fail(started.error());

  const std::string own_id = server::desktop_id();
  std::vector<Entry> table;
  const auto deadline = std::chrono::steady_clock::now() + tools.browse_time;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    auto service = (*browser)->next(deadline, closed);
    if (!service) continue;
    auto entry = nearby_entry(*service, own_id);
    if (!entry) continue;
    auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.computer.id == entry->id; });
    if (it == table.end()) {
      table.push_back(Entry{*entry, {}});
      it = table.end() - 1;
    }
    if (!same_ignoring_ascii_case(it->computer.fingerprint, entry->fingerprint)) continue;
    for (const auto& a : service->ipv4)
      if (std::find(it->addresses.begin(), it->addresses.end(), a) == it->addresses.end()) it->addresses.push_back(a);
  }
  (*browser)->stop();

  std::vector<NearbyComputer> found;
  for (auto& e : table) {
    std::vector<MeasuredAddress> measured;
    for (const auto& a : e.addresses) measured.emplace_back(a, connection_latency(*tools.connector, a, kPeerHttpPort));
    order_candidates(measured);
    if (measured.empty() || !measured.front().second) continue;
    e.computer.address = measured.front().first.to_string();
    found.push_back(std::move(e.computer));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const NearbyComputer& a, const NearbyComputer& b) { return a.name < b.name; });
  return found;
}

support::Result<std::vector<NearbyComputer>> discover_nearby_computers() {
  DiscoveryTools tools;
  tools.browser = [] { return avahi_browser(); };
  tools.connector = system_connector();
  return discover_nearby_computers(tools);
}

}  // namespace computer_control
