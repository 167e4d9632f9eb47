// A datagram at the LAN discovery responder, and outside text (the computer name, the stored
// desktop id) in its reply. Only the exact 20-byte request is a request; any id and name give
// a reply of four lines, at most 664 bytes, valid UTF-8, without control characters in a line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "discovery/lan_discovery.h"
#include "server/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool request = server::is_lan_discovery_request(std::span<const std::uint8_t>(data, size));
  const bool exact = size == 20 && std::memcmp(data, "ORBALUNE_DISCOVER_V1", 20) == 0;
  if (request != exact) std::abort();

  // The first byte splits the rest into an id and a name.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
  const std::string reply = server::lan_discovery_response(rest.substr(0, cut), rest.substr(cut), 4177);
  if (reply.size() > 664) std::abort();
  if (server::valid_utf8(reply) != reply) std::abort();
  std::size_t line_feeds = 0;
  for (unsigned char c : reply) {
    if (c == '\n') ++line_feeds;
    else if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (line_feeds != 3 || !reply.starts_with("ORBALUNE_HERE_V1\n") || !reply.ends_with("\n4177")) std::abort();
  return 0;
}
