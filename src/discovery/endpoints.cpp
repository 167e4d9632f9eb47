#include "discovery/endpoints.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "server/config.h"
#include "server_net/http_policy.h"
#include "server_net/router.h"

namespace server {
namespace {

using support::json;
using support::ordered_json;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [text](std::string_view w) { return text.find(w) != text.npos; });
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [text](std::string_view p) { return text.starts_with(p); });
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// The private range of an address, in the order endpoints prefer them: 192.168.0.0/16,
// 10.0.0.0/8, 172.16.0.0/12; none for any other address.
std::optional<int> private_ipv4_class(std::uint32_t v) {
  if ((v >> 16) == 0xC0A8) return 0;
  if ((v >> 24) == 10) return 1;
  if ((v >> 20) == 0xAC1) return 2;
  return std::nullopt;
}

// A decimal port with an optional leading "+", at most 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> port_of_host(std::string_view host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return read_port(host.substr(colon + 1));
}

ConnectionEndpoint make_endpoint(std::string interface, std::string address, std::string_view fingerprint,
                                 const PortPlan& ports) {
  ConnectionEndpoint e;
  const std::string http = ":" + std::to_string(ports.http);
  const std::string secure = ":" + std::to_string(ports.secure);
  e.http_url = "http://" + address + http;
  e.ws_url = "ws://" + address + http + "/ws";
  e.trackpad_udp = address + ":" + std::to_string(ports.trackpad_udp);
  e.secure_url = "https://" + address + secure;
  e.secure_ws_url = "wss://" + address + secure + "/ws";
  e.secure_trackpad_udp = address + ":" + std::to_string(ports.fast_lane);
  e.certificate_sha256 = std::string(fingerprint);
  e.interface = std::move(interface);
  e.address = std::move(address);
  return e;
}

// The address the system would use toward the wider network, learned by connecting a UDP
// socket (which sends nothing) to a documentation address.
std::optional<std::string> default_local_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
  }
  ::close(fd);
  return result;
}

// A readable header value containing `needle`.
bool header_contains(const HttpHeaders& headers, std::string_view name, std::string_view needle) {
  auto value = headers.get(name);
  return value && visible_ascii(*value) && value->find(needle) != std::string_view::npos;
}

std::string host_of_request(const HttpRequest& request, const PortPlan& ports) {
  return request_host(request.headers, ports.http, [] { return lan_ip(); });
}

json endpoints_json(const std::vector<ConnectionEndpoint>& endpoints) {
  json list = json::array();
  for (const auto& e : endpoints) list.push_back(e);
  return list;
}

}  // namespace

namespace {

template <class J>
void write_endpoint(J& j, const ConnectionEndpoint& e) {
  j = J::object();
  j["interface"] = e.interface;
  j["address"] = e.address;
  j["httpUrl"] = e.http_url;
  j["wsUrl"] = e.ws_url;
  j["trackpadUdp"] = e.trackpad_udp;
  j["secureUrl"] = e.secure_url;
  j["secureWsUrl"] = e.secure_ws_url;
  j["secureTrackpadUdp"] = e.secure_trackpad_udp;
  j["certificateSha256"] = e.certificate_sha256;
}

}  // namespace

void to_json(json& j, const ConnectionEndpoint& e) { write_endpoint(j, e); }
void to_json(ordered_json& j, const ConnectionEndpoint& e) { write_endpoint(j, e); }

std::vector<SystemInterfaceAddress> list_interface_addresses() {
  std::vector<SystemInterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) continue;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (!::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) continue;
    } else {
      continue;
    }
    out.push_back({it->ifa_name, text});
  }
  ::freeifaddrs(list);
  return out;
}

bool is_private_ipv4(std::string_view address) {
  auto v = parse_ipv4(address);
  return v && private_ipv4_class(*v).has_value();
}

bool is_virtual_interface(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return contains_any(lower, {"vethernet", "hyper-v", "wsl", "docker", "vmware", "virtualbox", "tailscale", "zerotier",
                              "tunnel", "tun", "vpn"}) ||
         starts_with_any(lower, {"br-", "virbr", "veth", "tap", "wg"});
}

EndpointRank connection_endpoint_rank(std::string_view interface_name, std::string_view ipv4_address) {
  EndpointRank rank;
  rank.lower_name = lower_ascii(interface_name);
  if (is_virtual_interface(interface_name)) {
    rank.interface_class = 2;
  } else if (contains_any(rank.lower_name, {"wi-fi", "wifi", "wlan", "ethernet", "eth", "en0", "en1"}) ||
             starts_with_any(rank.lower_name, {"wlp", "enp", "eno", "ens"})) {
    rank.interface_class = 0;
  } else {
    rank.interface_class = 1;
  }
  if (auto v = parse_ipv4(ipv4_address)) {
    rank.address = *v;
    rank.address_class = private_ipv4_class(*v).value_or(3);
  }
  return rank;
}

std::vector<ConnectionEndpoint> connection_endpoints_from(const std::vector<SystemInterfaceAddress>& addresses,
                                                          std::string_view certificate_sha256, const PortPlan& ports) {
  struct Ranked {
    EndpointRank rank;
    ConnectionEndpoint endpoint;
  };
  std::vector<Ranked> ranked;
  for (const auto& a : addresses) {
    auto v4 = parse_ipv4(a.ip);
    if (!v4) continue;  // IPv6
    if ((*v4 >> 24) == 127 || *v4 == 0 || (*v4 >> 16) == 0xA9FE) continue;
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{htonl(*v4)};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    ranked.push_back({connection_endpoint_rank(a.name, text), make_endpoint(a.name, text, certificate_sha256, ports)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.rank < y.rank; });
  std::vector<ConnectionEndpoint> out;
  std::set<std::string> seen;
  for (auto& r : ranked)
    if (seen.insert(r.endpoint.address).second) out.push_back(std::move(r.endpoint));
  return out;
}

std::vector<ConnectionEndpoint> available_connection_endpoints(std::string_view certificate_sha256,
                                                               const PortPlan& ports) {
  return connection_endpoints_from(list_interface_addresses(), certificate_sha256, ports);
}

std::vector<ConnectionEndpoint> available_connection_endpoints(const CompanionState& state, const PortPlan& ports) {
  return available_connection_endpoints(certificate_fingerprint(state), ports);
}

std::vector<std::string> connection_addresses() {
  std::vector<std::string> out;
  for (auto& e : available_connection_endpoints(std::string_view(), PortPlan{})) out.push_back(std::move(e.address));
  return out;
}

std::string lan_ip() {
  auto endpoints = available_connection_endpoints(std::string_view(), PortPlan{});
  if (!endpoints.empty()) return endpoints.front().address;
  return default_local_ipv4().value_or("127.0.0.1");
}

std::uint16_t secure_port_for_host(std::string_view host, std::uint16_t fallback) {
  auto port = port_of_host(host);
  if (!port) return fallback;
  return static_cast<std::uint16_t>(std::min<unsigned>(*port + 3u, 65535u));
}

std::string socket_host_with_port(std::string_view host, std::uint16_t port) {
  std::string_view bare = host;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close != std::string_view::npos) bare = host.substr(0, close + 1);
  } else {
    bare = host.substr(0, host.find(':'));
  }
  return std::string(bare) + ":" + std::to_string(port);
}

std::string certificate_fingerprint(const CompanionState& state) {
  return state.transport_identity.fingerprint ? *state.transport_identity.fingerprint : std::string();
}

HttpResponse service_descriptor(const CompanionState& state, const PortPlan& ports, const HttpRequest& request) {
  if (header_contains(request.headers, "accept", "text/html")) {
    auto r = HttpResponse::bare(307);
    r.headers.set("location", "/web");
    return r;
  }
  const std::string host = host_of_request(request, ports);
  const std::string secure_host = socket_host_with_port(host, secure_port_for_host(host, ports.secure));
  json body = {{"ok", true},
               {"service", "brisquell-desktop"},
               {"desktopId", desktop_id()},
               {"desktopName", hostname()},
               {"port", port_of_host(host).value_or(ports.http)},
               {"ws", "ws://" + host + "/ws"},
               {"trackpadUdp", socket_host_with_port(host, ports.trackpad_udp)},
               {"secureUrl", "https://" + secure_host},
               {"secureWs", "wss://" + secure_host + "/ws"},
               {"secureTrackpadUdp", socket_host_with_port(host, ports.fast_lane)},
               {"certificateSha256", certificate_fingerprint(state)},
               {"transportProtocolVersion", kTransportProtocolVersion},
               {"endpoints", endpoints_json(available_connection_endpoints(state, ports))}};
  return HttpResponse::json(200, body);
}

HttpResponse connection_endpoints(const CompanionState& state, const PortPlan& ports, const HttpRequest&) {
  return HttpResponse::json(200, json{{"ok", true}, {"endpoints", endpoints_json(available_connection_endpoints(state, ports))}});
}

HttpResponse device_status(const CompanionState& state, const PortPlan& ports, const HttpRequest& request) {
  const std::string host = host_of_request(request, ports);
  auto token = query_then_bearer_token(request);
  if (!token) return HttpResponse::bare(401);
  Device device;
  {
    auto model = state.lock_model();
    auto it = model->devices_by_token.find(*token);
    if (it == model->devices_by_token.end()) return HttpResponse::bare(401);
    it->second.last_seen_at = iso_from_now(0);
    device = it->second;
  }
  json body = {{"ok", true},
               {"device", device},
               {"ws", "ws://" + host + "/ws"},
               {"trackpadUdp", socket_host_with_port(host, ports.trackpad_udp)},
               {"endpoints", endpoints_json(available_connection_endpoints(state, ports))}};
  return HttpResponse::json(200, body);
}

void add_endpoint_routes(Router& router, const CompanionState& state, const PortPlan& ports) {
  router.add({.method = "GET",
              .pattern = "/",
              .handler = sync_handler([state, ports](HttpRequest& req) { return service_descriptor(state, ports, req); })});
  router.add({.method = "GET",
              .pattern = "/connection/endpoints",
              .handler =
                  sync_handler([state, ports](HttpRequest& req) { return connection_endpoints(state, ports, req); })});
  router.add({.method = "GET",
              .pattern = "/device/status",
              .handler = sync_handler([state, ports](HttpRequest& req) { return device_status(state, ports, req); }),
              .reads_token_query = true});
}

}  // namespace server
