#include "server/ports.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

#include "support/log.h"

namespace server {
namespace {

std::uint16_t offset(std::uint16_t p, unsigned by) { return static_cast<std::uint16_t>(std::min(65535u, p + by)); }

bool is_ipv6_literal(const std::string& host) {
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

support::Result<PortPlan> PortPlan::listen(std::string_view host, std::uint16_t p) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) != 1 && !is_ipv6_literal(text))
    return support::fail("not an IP address: \"" + support::escape(text) + "\"");
  PortPlan plan;
  plan.host = text;
  plan.http = p;
  plan.trackpad_udp = offset(p, 1);
  plan.lan_discovery = offset(p, 2);
  plan.secure = offset(p, 3);
  plan.fast_lane = offset(p, 4);
  return plan;
}

PortPlan PortPlan::for_port(std::uint16_t p, std::string host) {
  PortPlan plan;
  plan.host = std::move(host);
  plan.http = p;
  plan.trackpad_udp = static_cast<std::uint16_t>(p + 1);
  plan.lan_discovery = static_cast<std::uint16_t>(p + 2);
  plan.secure = static_cast<std::uint16_t>(p + 3);
  plan.fast_lane = static_cast<std::uint16_t>(p + 4);
  return plan;
}

PortPlan PortPlan::bound_to(std::uint16_t bound) const {
  PortPlan plan = *this;
  plan.http = bound;
  plan.secure = static_cast<std::uint16_t>(bound + 3);
  plan.fast_lane = static_cast<std::uint16_t>(bound + 4);
  return plan;
}

std::string PortPlan::address(std::uint16_t port) const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace server
