#include "discovery/dns_sd.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <set>

#include "server/config.h"
#include "support/log.h"

namespace server {
namespace {

constexpr std::string_view kTag = "[brisquell] ";
// Renames tried after name collisions on the network before giving up.
constexpr int kMaxRenames = 12;

std::string avahi_error(int code) { return avahi_strerror(code); }

}  // namespace

struct DiscoveryAdvertisement::Impl {
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool poll_started = false;
  // Set once the description is complete; until then state changes only wait.
  bool ready = false;
  bool committed = false;
  int renames = 0;
  DiscoveryServiceDescription description;
  std::string current_name;
  // Interface indices to announce on (AVAHI_IF_UNSPEC alone: no limit), and per index the
  // addresses published for the host name.
  std::vector<std::pair<AvahiIfIndex, std::vector<AvahiAddress>>> targets;

  ~Impl() {
    if (poll && poll_started) avahi_threaded_poll_stop(poll);
    if (client) avahi_client_free(client);  // frees the entry group with it
    if (poll) avahi_threaded_poll_free(poll);
  }

  // Adds every record to the (new or reset) group and commits it. The error is Avahi's text.
  support::Status register_service() {
    if (!group) {
      group = avahi_entry_group_new(client, &Impl::on_group_state, this);
      if (!group) return support::fail(avahi_error(avahi_client_errno(client)));
    }
    for (const auto& [index, addresses] : targets) {
      // Added in order, the properties keep that order on the wire.
      AvahiStringList* list = nullptr;
      for (const auto& [key, value] : description.txt)
        list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
      int rc = avahi_entry_group_add_service_strlst(group, index, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                    current_name.c_str(), std::string(kDiscoveryServiceType).c_str(),
                                                    nullptr, description.host_name.c_str(), description.port, list);
      avahi_string_list_free(list);
      if (rc < 0) return support::fail(avahi_error(rc));
      for (const auto& address : addresses) {
        // The daemon keeps the reverse entry of each address for its own host name.
        rc = avahi_entry_group_add_address(group, index, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                           description.host_name.c_str(), &address);
        if (rc < 0) return support::fail(avahi_error(rc));
      }
    }
    if (int rc = avahi_entry_group_commit(group); rc < 0) return support::fail(avahi_error(rc));
    committed = true;
    return {};
  }

  static void on_group_state(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another host announces a service of this name: take the next alternative name.
      if (++self->renames > kMaxRenames) {
        support::log_line(kTag, "nearby service registration failed: too many name collisions");
        return;
      }
      char* next = avahi_alternative_service_name(self->current_name.c_str());
      self->current_name = next;
      avahi_free(next);
      support::log_line(kTag, "nearby service name in use; advertising as " + support::escape(self->current_name));
      avahi_entry_group_reset(g);
      self->committed = false;
      if (auto r = self->register_service(); !r)
        support::log_line(kTag, "nearby service registration failed: " + r.error());
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      support::log_line(kTag, "nearby service registration failed: " +
                                  avahi_error(avahi_client_errno(avahi_entry_group_get_client(g))));
    }
  }

  static void on_client_state(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->ready) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (!self->committed) {
          if (auto r = self->register_service(); !r)
            support::log_line(kTag, "nearby service registration failed: " + r.error());
          else
            support::log_line(kTag, "advertised nearby desktop as " + support::escape(self->current_name));
        }
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)establishing its host name; register again once it runs.
        if (self->group && self->committed) {
          avahi_entry_group_reset(self->group);
          self->committed = false;
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        support::log_line(kTag, "nearby discovery unavailable: " + avahi_error(avahi_client_errno(c)));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }
};

DiscoveryAdvertisement::DiscoveryAdvertisement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DiscoveryAdvertisement::DiscoveryAdvertisement(DiscoveryAdvertisement&&) noexcept = default;
DiscoveryAdvertisement& DiscoveryAdvertisement::operator=(DiscoveryAdvertisement&&) noexcept = default;
DiscoveryAdvertisement::~DiscoveryAdvertisement() = default;

const DiscoveryServiceDescription& DiscoveryAdvertisement::description() const { return impl_->description; }

std::string discovery_host_name(std::string_view desktop_id) {
  return "brisquell-" + std::string(desktop_id.substr(0, 8)) + "." + std::string(kDiscoveryServiceDomain);
}

std::vector<std::string> advertised_interfaces(const std::vector<ConnectionEndpoint>& endpoints) {
  std::vector<std::string> names;
  for (const auto& e : endpoints)
    if (!is_virtual_interface(e.interface)) names.push_back(e.interface);
  if (names.empty() && !endpoints.empty()) names.push_back(endpoints.front().interface);
  return names;
}

DiscoveryServiceDescription discovery_service_description(std::string_view desktop_id, std::string_view instance_name,
                                                          std::string_view fingerprint,
                                                          const std::vector<ConnectionEndpoint>& endpoints,
                                                          const PortPlan& ports) {
  DiscoveryServiceDescription d;
  d.instance_name = std::string(instance_name);
  d.host_name = discovery_host_name(desktop_id);
  d.port = ports.http;
  d.txt = {{"id", std::string(desktop_id)},
           {"version", std::to_string(kTransportProtocolVersion)},
           {"tls", std::to_string(ports.secure)},
           {"fp", std::string(fingerprint)}};
  d.interfaces = advertised_interfaces(endpoints);
  for (const auto& e : endpoints)
    if (std::find(d.interfaces.begin(), d.interfaces.end(), e.interface) != d.interfaces.end())
      d.addresses.emplace_back(e.interface, e.address);
  return d;
}

std::optional<DiscoveryAdvertisement> advertise_discovery_service(const CompanionState& state, const PortPlan& ports) {
  auto impl = std::make_unique<DiscoveryAdvertisement::Impl>();

  // The daemon.
  impl->poll = avahi_threaded_poll_new();
  if (!impl->poll) {
    support::log_line(kTag, "nearby discovery unavailable: cannot create the Avahi event loop");
    return std::nullopt;
  }
  int error = 0;
  impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0),
                                  &DiscoveryAdvertisement::Impl::on_client_state, impl.get(), &error);
  if (!impl->client) {
    support::log_line(kTag, "nearby discovery unavailable: " + avahi_error(error));
    return std::nullopt;
  }

  // What is announced, and where.
  const std::string id = desktop_id();
  impl->description = discovery_service_description(id, hostname(), certificate_fingerprint(state),
                                                    available_connection_endpoints(state, ports), ports);
  const auto& d = impl->description;
  auto refuse = [](const std::string& why) {
    support::log_line(kTag, "nearby service configuration failed: " + why);
    return std::nullopt;
  };
  if (!avahi_is_valid_service_name(d.instance_name.c_str()))
    return refuse("invalid service name \"" + support::escape(d.instance_name) + "\"");
  if (!avahi_is_valid_fqdn(d.host_name.c_str()))
    return refuse("invalid host name \"" + support::escape(d.host_name) + "\"");
  for (const auto& [key, value] : d.txt)
    if (key.size() + 1 + value.size() > 255) return refuse("TXT property " + key + " is too long");

  std::set<AvahiIfIndex> seen;
  for (const auto& name : d.interfaces) {
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0 || !seen.insert(static_cast<AvahiIfIndex>(index)).second) continue;
    std::vector<AvahiAddress> addresses;
    for (const auto& [interface, ip] : d.addresses) {
      if (interface != name) continue;
      AvahiAddress a{};
      if (avahi_address_parse(ip.c_str(), AVAHI_PROTO_INET, &a)) addresses.push_back(a);
    }
    impl->targets.emplace_back(static_cast<AvahiIfIndex>(index), std::move(addresses));
  }
  if (impl->targets.empty()) impl->targets.emplace_back(AVAHI_IF_UNSPEC, std::vector<AvahiAddress>{});
  impl->current_name = d.instance_name;
  impl->ready = true;

  // The registration; while the daemon still establishes its own host name it waits for that.
  if (avahi_client_get_state(impl->client) == AVAHI_CLIENT_S_RUNNING) {
    if (auto r = impl->register_service(); !r) {
      support::log_line(kTag, "nearby service registration failed: " + r.error());
      return std::nullopt;
    }
    support::log_line(kTag, "advertised nearby desktop as " + support::escape(impl->current_name));
  }
  if (avahi_threaded_poll_start(impl->poll) < 0) {
    support::log_line(kTag, "nearby service registration failed: cannot start the Avahi event loop");
    return std::nullopt;
  }
  impl->poll_started = true;
  return DiscoveryAdvertisement(std::move(impl));
}

}  // namespace server
