// The roster (which computers each neighbour can reach, and the relay routes learnt from it)
// and the shared arrangement sent to and accepted from the neighbours; the questions other
// parts ask about the mesh.
#include "computer_control/connections_impl.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "support/json.h"

namespace computer_control {

namespace {

constexpr std::string_view kNotConnected = "Shared arrangement did not come from a connected computer";
constexpr std::string_view kDirectRoute = "Connected directly";
constexpr std::string_view kSharedRoute = "Shared through a linked computer";
constexpr double kSameLayoutTolerance = 0.000001;

struct RosterEntry {
  std::string id;
  std::optional<std::string> via;
  nlohmann::json peer;
};

nlohmann::json peer_object(const std::string& id, const std::string& name, const DisplayTopology& topology,
                           unsigned hops) {
  return {{"id", id}, {"name", name}, {"topology", sorted_json(to_json(topology))}, {"hops", hops}};
}

// The hop count of a roster element: none to skip it.
std::optional<unsigned> element_hops(const nlohmann::json& element) {
  auto it = element.find("hops");
  if (it == element.end()) return 1;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    const auto hops = it->get<std::uint64_t>();
    if (hops < 1 || hops > 4) return std::nullopt;
    return static_cast<unsigned>(hops);
  }
  return 1;  // negative, fractional or not a number
}

bool same_layout(const ComputerLayout& next, const ComputerLayout& stored) {
  if (next.computers.size() != stored.computers.size()) return false;
  for (const auto& c : stored.computers) {
    const auto* m = next.find(c.id);
    if (!m || m->name != c.name || m->enabled != c.enabled) return false;
    if (!(std::fabs(m->x - c.x) < kSameLayoutTolerance && std::fabs(m->y - c.y) < kSameLayoutTolerance &&
          std::fabs(m->width - c.width) < kSameLayoutTolerance &&
          std::fabs(m->height - c.height) < kSameLayoutTolerance))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Connections::direct_ids() const {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(inbound_mutex_);
    for (const auto& [id, c] : inbound_) ids.push_back(id);
  }
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, s] : sessions_)
    if (s.connected->load()) ids.push_back(id);
  return ids;
}

std::map<std::string, RelayedComputer> Connections::relay_table() const {
  std::lock_guard lock(relay_mutex_);
  return {relay_.begin(), relay_.end()};
}

void Connections::release_lost(std::string_view computer_id) {
  control_.release_input(remote_source(computer_id));
  release_remote_owner(computer_id);
}

// ---- Roster -------------------------------------------------------------------------------------

void Connections::sync_roster() {
  struct InboundCopy {
    std::string id, name, token;
    DisplayTopology topology;
  };
  struct SessionCopy {
    std::string id;
    std::shared_ptr<TextQueue> queue;
    DisplayTopology topology;
  };
  std::vector<InboundCopy> inbound;
  {
    std::lock_guard lock(inbound_mutex_);
    for (const auto& [id, c] : inbound_) inbound.push_back({id, c.name, c.token, c.topology});
  }
  std::vector<SessionCopy> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, s] : sessions_) {
      if (!s.connected->load()) continue;
      std::lock_guard cell(s.topology->mutex);
      if (s.topology->topology) sessions.push_back({id, s.queue, *s.topology->topology});
    }
  }
  std::vector<RosterEntry> roster;
  std::set<std::string, std::less<>> direct;
  for (const auto& c : inbound) {
    roster.push_back({c.id, std::nullopt, peer_object(c.id, c.name, c.topology, 1)});
    direct.insert(c.id);
  }
  for (const auto& s : sessions) {
    direct.insert(s.id);
    if (std::any_of(roster.begin(), roster.end(), [&](const RosterEntry& e) { return e.id == s.id; })) continue;
    auto link = links_.get(s.id);
    roster.push_back({s.id, std::nullopt, peer_object(s.id, link ? link->name : s.id, s.topology, 1)});
  }
  {
    std::lock_guard lock(relay_mutex_);
    for (const auto& [id, route] : relay_) {
      if (direct.contains(id) || route.hops >= kMaxHops) continue;
      roster.push_back({id, route.via, peer_object(id, route.name, route.topology, route.hops)});
    }
  }
  std::sort(roster.begin(), roster.end(), [](const RosterEntry& a, const RosterEntry& b) { return a.id < b.id; });
  auto message_for = [&](const std::string& neighbour) {
    nlohmann::json peers = nlohmann::json::array();
    for (const auto& e : roster)
      if (e.id != neighbour && e.via != std::optional<std::string>(neighbour)) peers.push_back(e.peer);
    return nlohmann::json{{"type", "computer.peers"}, {"peers", std::move(peers)}};
  };
  for (const auto& s : sessions) (void)s.queue->try_push(support::dump_compact(message_for(s.id)));
  for (const auto& c : inbound) (void)broadcast_to(c.token, message_for(c.id));
}

void Connections::accept_roster(std::string_view neighbour_id, const nlohmann::json& peers_message) {
  const auto direct_list = direct_ids();
  const std::set<std::string, std::less<>> direct(direct_list.begin(), direct_list.end());
  std::map<std::string, RelayedComputer, std::less<>> candidates;
  if (peers_message.is_object()) {
    auto peers = peers_message.find("peers");
    if (peers != peers_message.end() && peers->is_array()) {
      std::size_t considered = 0;
      for (const auto& element : *peers) {
        if (considered++ >= kRosterReadLimit) break;
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        const auto& id_text = id->get_ref<const std::string&>();
        if (id_text.empty() || id_text.size() > kMaxIdBytes || id_text == own_id_ || id_text == neighbour_id ||
            direct.contains(id_text))
          continue;
        auto hops = element_hops(element);
        if (!hops) continue;
        std::string name = id_text;
        if (auto n = element.find("name"); n != element.end() && n->is_string()) name = n->get<std::string>();
        if (name.empty() || name.size() > kMaxNameBytes) continue;
        auto t = element.find("topology");
        if (t == element.end()) continue;
        auto topology = topology_from_json(*t);
        if (!topology || !topology->valid()) continue;
        candidates.insert_or_assign(id_text, RelayedComputer{std::string(neighbour_id), std::move(name),
                                                             std::move(*topology),
                                                             static_cast<std::uint8_t>(*hops + 1)});
      }
    }
  }
  std::vector<std::string> lost;
  bool changed = false;
  {
    std::lock_guard lock(relay_mutex_);
    const auto before = relay_;
    std::erase_if(relay_, [&](const auto& entry) { return entry.second.via == neighbour_id; });
    for (auto& [id, candidate] : candidates) {
      auto it = relay_.find(id);
      if (it == relay_.end()) {
        relay_.emplace(id, std::move(candidate));
      } else if (candidate.hops < it->second.hops ||
                 (candidate.hops == it->second.hops && candidate.via < it->second.via)) {
        it->second = std::move(candidate);
      }
    }
    for (const auto& [id, route] : before)
      if (!relay_.contains(id)) lost.push_back(id);
    changed = before != relay_;
  }
  for (const auto& id : lost) release_lost(id);
  if (changed) sync_roster();
}

std::vector<std::string> Connections::clear_roster(std::string_view neighbour_id) {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(relay_mutex_);
    for (auto it = relay_.begin(); it != relay_.end();) {
      if (it->second.via == neighbour_id) {
        removed.push_back(it->first);
        it = relay_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : removed) release_lost(id);
  return removed;
}

// ---- The shared arrangement ------------------------------------------------------------------------

void Connections::sync_layout_except(std::optional<std::string_view> except) {
  const auto message = layout_message();
  const std::string text = support::dump_compact(message);
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, s] : sessions_)
      if (s.connected->load() && (!except || id != *except)) (void)s.queue->try_push(text);
  }
  std::lock_guard lock(inbound_mutex_);
  for (const auto& [id, c] : inbound_)
    if (!except || id != *except) (void)broadcast_to(c.token, message);
}

support::Status Connections::accept_layout(std::string_view source_id, std::string_view source_name,
                                           const ComputerLayout& layout) {
  if (!is_connected(source_id)) return support::fail(std::string(kNotConnected));
  auto rebased = layout.rebased_for(source_id, source_name, own_id_);
  if (!rebased) return support::fail(rebased.error());
  auto stored = layout_.read();
  if (!stored) return support::fail(stored.error());
  if (auto valid = rebased->validate(); !valid) return valid;
  ComputerLayout merged;
  const bool covers = std::all_of(stored->computers.begin(), stored->computers.end(),
                                  [&](const ComputerPlacement& c) { return rebased->find(c.id) != nullptr; });
  if (covers) {
    merged = *rebased;
  } else {
    merged = *stored;
    for (const auto& placement : rebased->computers) {
      if (merged.find(placement.id)) continue;
      ComputerLayout tried = merged;
      tried.computers.push_back(placement);
      if (tried.validate()) {
        merged = std::move(tried);
      } else if (auto placed = merged.add_nearby(placement); !placed) {
        return placed;
      }
    }
  }
  if (auto valid = merged.validate(); !valid) return valid;
  if (same_layout(merged, *stored)) return {};
  if (auto saved = layout_.save(std::move(merged)); !saved) return support::fail(saved.error());
  sync_layout_except(source_id);
  return {};
}

bool Connections::authorized_for_layout(const ComputerLayout& layout) const {
  const auto stored = layout_.get();
  std::lock_guard inbound(inbound_mutex_);
  std::lock_guard relay(relay_mutex_);
  for (const auto& c : layout.computers) {
    if (links_.get(c.id) || inbound_.contains(c.id) || relay_.contains(c.id) || stored.find(c.id)) continue;
    return false;
  }
  return true;
}

// ---- Questions about the mesh ----------------------------------------------------------------------

bool Connections::source_is_vouched_by(std::string_view claimed_source_id, std::string_view neighbour_id) const {
  bool neighbour = false;
  {
    std::lock_guard lock(inbound_mutex_);
    neighbour = inbound_.contains(neighbour_id);
  }
  if (!neighbour) {
    std::lock_guard lock(sessions_mutex_);
    neighbour = sessions_.contains(neighbour_id);
  }
  if (!neighbour) return false;
  if (claimed_source_id == neighbour_id) return true;
  std::lock_guard lock(relay_mutex_);
  auto it = relay_.find(claimed_source_id);
  return it != relay_.end() && it->second.via == neighbour_id;
}

bool Connections::layout_has_enabled_peer(std::string_view computer_id) const {
  const auto layout = layout_.get();
  const auto* placement = layout.find(computer_id);
  return placement && placement->enabled;
}

std::vector<LinkedComputer> Connections::visible_links() const {
  std::vector<LinkedComputer> out = links_.list();
  const auto layout = layout_.get();
  for (const auto& c : layout.computers) {
    if (std::any_of(out.begin(), out.end(), [&](const LinkedComputer& l) { return l.id == c.id; })) continue;
    bool direct = false;
    {
      std::lock_guard lock(inbound_mutex_);
      direct = inbound_.contains(c.id);
    }
    out.push_back(LinkedComputer{c.id, c.name, std::string(direct ? kDirectRoute : kSharedRoute), ""});
  }
  return out;
}

std::optional<DisplayTopology> Connections::display_topology(std::string_view computer_id) const {
  {
    std::lock_guard lock(inbound_mutex_);
    if (auto it = inbound_.find(computer_id); it != inbound_.end()) return it->second.topology;
  }
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(computer_id); it != sessions_.end() && it->second.connected->load()) {
      std::lock_guard cell(it->second.topology->mutex);
      if (it->second.topology->topology) return it->second.topology->topology;
    }
  }
  std::lock_guard lock(relay_mutex_);
  if (auto it = relay_.find(computer_id); it != relay_.end()) return it->second.topology;
  return std::nullopt;
}

std::map<std::string, DisplayTopology> Connections::display_topologies() const {
  std::map<std::string, DisplayTopology> out;
  {
    std::lock_guard lock(relay_mutex_);
    for (const auto& [id, route] : relay_) out.insert_or_assign(id, route.topology);
  }
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, s] : sessions_) {
      if (!s.connected->load()) continue;
      std::lock_guard cell(s.topology->mutex);
      if (s.topology->topology) out.insert_or_assign(id, *s.topology->topology);
    }
  }
  std::lock_guard lock(inbound_mutex_);
  for (const auto& [id, c] : inbound_) out.insert_or_assign(id, c.topology);
  return out;
}

bool Connections::supports_macos_gestures(std::string_view computer_id) const {
  if (!is_connected(computer_id)) return false;
  auto topology = display_topology(computer_id);
  return topology && topology->supports_macos_gestures;
}

}  // namespace computer_control
