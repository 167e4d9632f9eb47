#include "pairing/host_text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace server::pairing_host {

std::uint16_t secure_port_for_host(std::string_view host) {
  constexpr std::uint16_t kDefault = 4180;
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return kDefault;
  std::string_view port = host.substr(colon + 1);
  if (port.starts_with("+")) port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return kDefault;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return kDefault;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(value + 3, 65535));
}

std::string socket_host_with_port(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close != std::string_view::npos) name = host.substr(0, close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  return std::string(name) + ":" + std::to_string(port);
}

bool is_virtual_interface(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 11> kWords = {"vethernet", "hyper-v", "wsl",      "docker",
                                                               "vmware",    "virtualbox", "tailscale", "zerotier",
                                                               "tunnel",    "tun",     "vpn"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace server::pairing_host
