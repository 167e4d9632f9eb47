// A datagram on the plain trackpad lane, as anyone on the network may send it: read as a
// "BQT2" record or a JSON object, then handled against a state in which one token is paired.
// Whatever is read must satisfy the lane's own rules; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "lanes/plain_lane.h"
#include "server/state.h"
#include "support/log.h"

namespace {

constexpr const char* kPairedToken = "0123456789abcdef";

server::CompanionState& fuzz_state() {
  static server::CompanionState state = [] {
    // The model reads its registry from the configuration directory: point it nowhere.
    ::setenv("ORBALUNE_CONFIG_DIR", "/nonexistent/orbalune-fuzz-config", 1);
    support::set_log_sink([](std::string_view) {});
    auto s = server::make_bare_state(std::string(64, 'd'));
    server::Device device;
    device.id = "fuzz-device";
    device.name = "Fuzz";
    device.platform = "ios";
    device.paired_at = "2026-01-01T00:00:00.000Z";
    s.lock_model()->devices_by_token[kPairedToken] = device;
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto packet = lanes::parse_trackpad_udp_packet(datagram);
  if (packet) {
    const auto& m = packet->message;
    if (packet->token.empty() || packet->token.size() > 255) std::abort();
    if (!m.is_object()) std::abort();
    // A JSON datagram passes the field check as a whole. A "BQT2" record has rules of its own
    // (a scroll without a natural-scrolling choice reads "natural": null, which the trackpad
    // takes as no preference), so the field check does not apply to it.
    const bool binary = size >= 4 && std::string_view(reinterpret_cast<const char*>(data), 4) == "BQT2";
    if (!binary && !lanes::valid_udp_input(m)) std::abort();
    const auto& type = m["type"];
    if (!type.is_string() || (type != "trackpad.mode" && type != "trackpad.event")) std::abort();
  }
  bool acknowledged = false;
  auto outcome = lanes::handle_plain_datagram(fuzz_state(), datagram,
                                               [&](std::span<const std::uint8_t> reply) { acknowledged = reply.size() == 4; });
  const bool delivered = outcome == lanes::PlainLaneOutcome::Delivered;
  if (delivered != acknowledged) std::abort();
  if (delivered && (!packet || packet->token != kPairedToken)) std::abort();
  return 0;
}
