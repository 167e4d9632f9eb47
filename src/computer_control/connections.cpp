// ComputerConnections: the outgoing sessions, the inbound computers, sending toward any linked
// computer, and what an outgoing session does with the messages of its peer.
#include "computer_control/connections_impl.h"

#include <cmath>
#include <set>

#include "server/config.h"
#include "support/json.h"
#include "support/log.h"
#include "support/utf8.h"

namespace computer_control {

namespace {

constexpr const char* kTag = "[orbalune] ";
constexpr std::string_view kInvalidIdentity = "Invalid linked computer identity or displays";
constexpr std::string_view kTooMany = "Too many linked computers";

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_input_type(std::string_view type) {
  return type == "computer.key" || type == "computer.media" || type == "computer.button" ||
         type == "computer.scroll" || type == "computer.pointer" || type == "computer.gesture";
}

bool is_control_type(std::string_view type) {
  return type == "computer.control.release" || type == "computer.control.takeover";
}

}  // namespace

nlohmann::json sorted_json(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted_json(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(sorted_json(v));
    return out;
  }
  // Scalars carry over as they are.
  return nlohmann::json::parse(value.dump());
}

// ---- Construction ---------------------------------------------------------------------------------

std::shared_ptr<ComputerConnections> make_computer_connections(ComputerLinkStore links, ComputerLayoutStore layout,
                                                               boost::asio::any_io_executor executor,
                                                               InputServices input, ConnectionsOptions options) {
  return std::make_shared<Connections>(std::move(links), std::move(layout), std::move(executor), std::move(input),
                                       std::move(options));
}

namespace {
std::string own_id_of(const ConnectionsOptions& options) {
  return options.own_id.empty() ? server::desktop_id() : options.own_id;
}
}  // namespace

Connections::Connections(ComputerLinkStore links, ComputerLayoutStore layout, boost::asio::any_io_executor executor,
                         InputServices input, ConnectionsOptions options)
    : links_(std::move(links)),
      layout_(std::move(layout)),
      executor_(std::move(executor)),
      options_(std::move(options)),
      own_id_(own_id_of(options_)),
      control_(std::move(input), own_id_) {
  if (!options_.hostname) options_.hostname = [] { return server::hostname(); };
  if (!options_.local_topology) options_.local_topology = [] { return computer_control::local_display_topology(); };
}

Connections::~Connections() { stop(); }

std::unique_lock<std::mutex> Connections::reset_guard() { return std::unique_lock(update_mutex_); }

ControlHooks Connections::hooks() {
  ControlHooks h;
  h.send = [this](std::string_view id, const nlohmann::json& message) { return send(id, message); };
  h.status = [this] { return status(); };
  return h;
}

// ---- Outgoing sessions ----------------------------------------------------------------------------

void Connections::start_all() {
  for (const auto& link : links_.list()) connect(link.id);
}

void Connections::connect(std::string_view computer_id) {
  if (stopped_) return;
  auto link = links_.get(computer_id);
  if (!link) return;
  disconnect(computer_id);
  ComputerSession session;
  session.queue = std::make_shared<TextQueue>(executor_);
  session.connected = std::make_shared<std::atomic<bool>>(false);
  session.topology = std::make_shared<TopologyCell>();
  session.task = SessionTask::spawn(executor_, std::move(*link), session.queue, session.connected,
                                    shared_from_this(), options_.sessions);
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert_or_assign(std::string(computer_id), std::move(session));
}

void Connections::disconnect(std::string_view computer_id) {
  std::optional<ComputerSession> session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(computer_id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  if (session->task) session->task->abort();
  // What the session held goes with it: its input, its ownership and the routes through it.
  handle_outgoing_disconnect(computer_id, *session->connected);
  session->queue->close();
}

void Connections::stop() {
  if (stopped_.exchange(true)) return;
  std::map<std::string, ComputerSession, std::less<>> taken;
  {
    std::lock_guard lock(sessions_mutex_);
    taken.swap(sessions_);
  }
  for (auto& [id, session] : taken) {
    if (session.task) session.task->abort();
    session.queue->close();
  }
}

void Connections::disconnect_all() {
  std::map<std::string, ComputerSession, std::less<>> sessions;
  std::map<std::string, InboundComputer, std::less<>> inbound;
  std::map<std::string, RelayedComputer, std::less<>> relay;
  {
    std::lock_guard lock(sessions_mutex_);
    sessions.swap(sessions_);
  }
  {
    std::lock_guard lock(inbound_mutex_);
    inbound.swap(inbound_);
  }
  {
    std::lock_guard lock(relay_mutex_);
    relay.swap(relay_);
  }
  auto owner = control_.clear();
  for (auto& [id, session] : sessions) {
    session.connected->store(false);
    if (session.task) session.task->abort();
    session.queue->close();
    control_.release_input(remote_source(id));
  }
  for (auto& [id, computer] : inbound) {
    control_.release_input(computer.token);
    control_.release_input(remote_source(id));
  }
  for (auto& [id, route] : relay) control_.release_input(remote_source(id));
  if (owner) control_.release_input(*owner);
  control_.request_fallback();
}

void Connections::handle_outgoing_disconnect(std::string_view computer_id, std::atomic<bool>& connected) {
  const bool was = connected.exchange(false);
  if (was) {
    control_.release_input(remote_source(computer_id));
    release_remote_owner(computer_id);
    request_fallback_for_disconnected(computer_id);
  }
  auto removed = clear_roster(computer_id);
  for (const auto& id : removed) request_fallback_for_disconnected(id);
  if (was || !removed.empty()) sync_roster();
}

void Connections::handle_session_end(const StoredComputerLink& link, std::atomic<bool>& connected) {
  handle_outgoing_disconnect(link.id, connected);
  std::shared_ptr<TopologyCell> cell;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(link.id);
    if (it != sessions_.end() && it->second.connected.get() == &connected) cell = it->second.topology;
  }
  if (cell) {
    std::lock_guard lock(cell->mutex);
    cell->topology.reset();
  }
}

void Connections::adopt_session(std::string computer_id, ComputerSession session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert_or_assign(std::move(computer_id), std::move(session));
}

void Connections::set_broadcaster(std::optional<support::Broadcast<std::string>::Sender> sender) {
  std::optional<support::Broadcast<std::string>::Sender> old;
  {
    std::lock_guard lock(broadcaster_mutex_);
    old = std::move(broadcaster_);
    broadcaster_ = std::move(sender);
  }
}

nlohmann::json Connections::layout_message() const {
  return {{"type", "computer.layout"},
          {"computerId", own_id_},
          {"computerName", options_.hostname()},
          {"layout", sorted_json(to_json(layout_.get()))}};
}

std::vector<std::string> Connections::opening_texts() {
  const std::string name = options_.hostname();
  const auto layout = sorted_json(to_json(layout_.get()));
  nlohmann::json hello = {{"type", "client.hello"},
                          {"platform", "computer"},
                          {"computerId", own_id_},
                          {"computerName", name},
                          {"topology", sorted_json(to_json(options_.local_topology()))},
                          {"layout", layout}};
  nlohmann::json shared = {{"type", "computer.layout"}, {"computerId", own_id_}, {"computerName", name}, {"layout", layout}};
  return {support::dump_compact(hello), support::dump_compact(shared)};
}

std::string Connections::displays_request_text() {
  return support::dump_compact(
      nlohmann::json{{"type", "computer.displays.get"}, {"topology", sorted_json(to_json(options_.local_topology()))}});
}

// ---- Messages on an outgoing session ------------------------------------------------------------

bool Connections::handle_peer_text(const StoredComputerLink& link, std::string_view text) {
  auto guard = reset_guard();
  {
    std::lock_guard lock(sessions_mutex_);
    if (!sessions_.contains(link.id)) return false;
  }
  auto parsed = support::parse_json(text);
  if (!parsed || !parsed->is_object()) return true;
  const auto& message = *parsed;
  const auto type = string_member(message, "type");
  if (!type) return true;
  const std::string& sender = link.id;
  if (*type == "computer.displays") {
    auto t = message.find("topology");
    if (t == message.end()) return true;
    auto topology = topology_from_json(*t);
    if (topology && topology->valid()) update_outgoing_topology(sender, *topology);
  } else if (*type == "computer.layout") {
    if (string_member(message, "computerId") != std::optional<std::string>(sender)) return true;
    auto l = message.find("layout");
    if (l == message.end()) return true;
    auto layout = layout_from_json(*l);
    if (!layout) return true;
    if (auto accepted = accept_layout(sender, link.name, *layout); !accepted)
      support::log_line(kTag, "shared arrangement rejected: " + support::escape(accepted.error()));
  } else if (*type == "computer.peers") {
    accept_roster(sender, message);
  } else if (*type == "computer.route") {
    relay_route(sender, message, false);
  } else if (*type == "computer.control.takeover" || *type == "computer.control.release") {
    auto source = string_member(message, "computerId");
    if (!source || !source_is_vouched_by(*source, sender)) return true;
    if (*type == "computer.control.takeover")
      request_fallback();
    else
      release_remote_owner(*source);
  } else if (is_input_type(*type)) {
    const std::string source = string_member(message, "computerId").value_or(sender);
    if (!source_is_vouched_by(source, sender)) return true;
    if (auto applied = receive_remote_input(source, remote_source(source), message); !applied)
      support::log_line(kTag, "reverse computer input rejected: " + support::escape(applied.error()));
  }
  return true;
}

void Connections::relay_route(std::string_view sender, const nlohmann::json& message, bool strict_control) {
  auto target = string_member(message, "targetId");
  auto event = message.find("event");
  if (!target || event == message.end()) return;
  const std::string source = string_member(*event, "computerId").value_or(std::string(sender));
  if (!source_is_vouched_by(source, sender)) return;
  if (*target == source || *target == own_id_) return;
  if (!is_connected(*target) || !layout_has_enabled_peer(*target)) return;
  auto type = string_member(*event, "type");
  if (!type || !(is_input_type(*type) || is_control_type(*type))) return;
  if (strict_control && is_control_type(*type) &&
      string_member(*event, "computerId") != std::optional<std::string>(source))
    return;
  nlohmann::json copy = *event;
  copy["computerId"] = source;
  (void)send(*target, copy);
}

// ---- Inbound computers --------------------------------------------------------------------------

std::optional<support::Status> Connections::register_hello(std::string_view computer_id,
                                                           std::string_view computer_name, std::string_view token,
                                                           std::uint64_t connection_id, const nlohmann::json& topology,
                                                           const nlohmann::json* layout) {
  auto read = topology_from_json(topology);
  if (!read) return std::nullopt;
  std::optional<ComputerLayout> sent;
  if (layout)
    if (auto l = layout_from_json(*layout)) sent = std::move(*l);
  return register_inbound(computer_id, computer_name, token, connection_id, *read, sent ? &*sent : nullptr);
}

support::Status Connections::register_inbound(std::string_view computer_id, std::string_view computer_name,
                                              std::string_view token, std::uint64_t connection_id,
                                              const DisplayTopology& topology, const ComputerLayout* layout) {
  // 1. Who it is.
  if (computer_id == own_id_ || computer_id.empty() || computer_id.size() > kMaxIdBytes ||
      support::is_blank(computer_name) || computer_name.size() > kMaxNameBytes || !topology.valid())
    return support::fail(std::string(kInvalidIdentity));
  // 2.-4. Room for it, then its registration.
  {
    std::lock_guard lock(inbound_mutex_);
    std::set<std::string, std::less<>> known;
    for (const auto& [id, c] : inbound_) known.insert(id);
    for (const auto& link : links_.list()) known.insert(link.id);
    if (!known.empty() && !known.contains(computer_id) && known.size() >= kMaxLinks)
      return support::fail(std::string(kTooMany));
    inbound_.insert_or_assign(std::string(computer_id),
                              InboundComputer{std::string(computer_name), std::string(token), connection_id, topology});
  }
  // 5.-9. Its place in the arrangement.
  auto stored = layout_.read();
  if (!stored) return support::fail(stored.error());
  if (!stored->find(computer_id)) {
    const DisplayTopology local = options_.local_topology();
    ComputerPlacement placement;
    placement.id = std::string(computer_id);
    placement.name = std::string(computer_name);
    placement.width = topology.width / local.width;
    placement.height = topology.height / local.height;
    placement.enabled = true;
    if (layout) {
      if (auto rebased = layout->rebased_for(computer_id, computer_name, own_id_))
        if (const auto* own = rebased->find(computer_id)) placement = *own;
    }
    auto out_of_range = [](double v) { return std::isnan(v) || v < 0.05 || v > 16; };
    if (out_of_range(placement.width) || out_of_range(placement.height)) {
      placement.width = 1;
      placement.height = 1;
    }
    ComputerLayout next = *stored;
    next.computers.push_back(placement);
    if (!next.validate()) {
      next = *stored;
      if (auto placed = next.add_nearby(placement); !placed) return placed;
    }
    if (auto saved = layout_.save(std::move(next)); !saved) return support::fail(saved.error());
  }
  // 10. Everyone learns of it.
  sync_roster();
  sync_layout_except(std::nullopt);
  return {};
}

void Connections::unregister_inbound(std::string_view token, std::uint64_t connection_id) {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(inbound_mutex_);
    for (auto it = inbound_.begin(); it != inbound_.end();) {
      if (it->second.token == token && it->second.connection == connection_id) {
        removed.push_back(it->first);
        it = inbound_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : removed) {
    control_.release_input(remote_source(id));
    release_remote_owner(id);
    request_fallback_for_disconnected(id);
    for (const auto& relayed : clear_roster(id)) request_fallback_for_disconnected(relayed);
  }
  sync_roster();
}

std::optional<std::string> Connections::inbound_id_for_token(std::string_view token) const {
  std::lock_guard lock(inbound_mutex_);
  for (const auto& [id, computer] : inbound_)
    if (computer.token == token) return id;
  return std::nullopt;
}

void Connections::update_inbound_topology(std::string_view token, const DisplayTopology& topology) {
  if (!topology.valid()) return;
  bool changed = false;
  {
    std::lock_guard lock(inbound_mutex_);
    for (auto& [id, computer] : inbound_) {
      if (computer.token != token) continue;
      if (!(computer.topology == topology)) {
        computer.topology = topology;
        changed = true;
      }
      break;
    }
  }
  if (changed) sync_roster();
}

void Connections::update_outgoing_topology(std::string_view computer_id, const DisplayTopology& topology) {
  if (!topology.valid()) return;
  bool changed = false;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(computer_id);
    if (it == sessions_.end()) return;
    std::lock_guard cell(it->second.topology->mutex);
    if (!(it->second.topology->topology == std::optional<DisplayTopology>(topology))) {
      it->second.topology->topology = topology;
      changed = true;
    }
  }
  if (changed) sync_roster();
}

// ---- Reachability and sending -------------------------------------------------------------------

std::map<std::string, bool> Connections::status() const {
  std::map<std::string, bool> out;
  {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) out[id] = session.connected->load();
  }
  {
    std::lock_guard lock(inbound_mutex_);
    for (const auto& [id, computer] : inbound_) out[id] = true;
  }
  std::vector<std::string> relayed;
  {
    std::lock_guard lock(relay_mutex_);
    for (const auto& [id, route] : relay_) relayed.push_back(id);
  }
  for (const auto& id : relayed) out[id] = is_connected(id);
  return out;
}

bool Connections::is_connected(std::string_view computer_id) const {
  {
    std::lock_guard lock(inbound_mutex_);
    if (inbound_.contains(computer_id)) return true;
  }
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(computer_id);
    if (it != sessions_.end() && it->second.connected->load()) return true;
  }
  std::string via;
  {
    std::lock_guard lock(relay_mutex_);
    auto it = relay_.find(computer_id);
    if (it == relay_.end()) return false;
    via = it->second.via;
  }
  {
    std::lock_guard lock(inbound_mutex_);
    if (inbound_.contains(via)) return true;
  }
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(via);
  return it != sessions_.end() && it->second.connected->load();
}

bool Connections::broadcast_to(std::string_view token, const nlohmann::json& message) const {
  std::optional<support::Broadcast<std::string>::Sender> sender;
  {
    std::lock_guard lock(broadcaster_mutex_);
    if (!broadcaster_) return false;
    sender = *broadcaster_;
  }
  nlohmann::json copy = message;
  copy["targetToken"] = token;
  auto sent = sender->send(support::dump_compact(copy));
  return sent && *sent >= 1;
}

bool Connections::send_direct(std::string_view computer_id, const nlohmann::json& message) {
  {
    std::lock_guard lock(inbound_mutex_);
    auto it = inbound_.find(computer_id);
    if (it != inbound_.end()) return broadcast_to(it->second.token, message);
  }
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(computer_id);
  if (it == sessions_.end() || !it->second.connected->load()) return false;
  return it->second.queue->try_push(support::dump_compact(message));
}

bool Connections::send(std::string_view computer_id, const nlohmann::json& message) {
  {
    std::lock_guard lock(inbound_mutex_);
    auto it = inbound_.find(computer_id);
    if (it != inbound_.end()) return broadcast_to(it->second.token, message);
  }
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(computer_id);
    if (it != sessions_.end() && it->second.connected->load())
      return it->second.queue->try_push(support::dump_compact(message));
  }
  std::string via;
  {
    std::lock_guard lock(relay_mutex_);
    auto it = relay_.find(computer_id);
    if (it == relay_.end()) return false;
    via = it->second.via;
  }
  // One hop only: the next computer wraps it again when it must.
  nlohmann::json wrapper = {{"type", "computer.route"}, {"targetId", std::string(computer_id)}, {"event", message}};
  return send_direct(via, wrapper);
}

std::pair<std::string, std::optional<std::string>> Connections::fold_broadcast_pointer(
    std::string text, support::Broadcast<std::string>::Receiver& receiver,
    const std::function<bool(const support::Broadcast<std::string>::Item&)>& deliverable) {
  return latest_broadcast_pointer_before_boundary(std::move(text), receiver, deliverable);
}

// ---- Control --------------------------------------------------------------------------------------

support::Status Connections::receive_remote_input(std::string_view source_id, std::string_view owner_key,
                                                  const nlohmann::json& input) {
  return control_.receive_remote_input(hooks(), source_id, owner_key, input);
}

void Connections::release_remote_owner(std::string_view computer_id) { control_.release_remote_owner(computer_id); }

bool Connections::announce_local_activity() { return control_.announce_local_activity(hooks()); }

}  // namespace computer_control
