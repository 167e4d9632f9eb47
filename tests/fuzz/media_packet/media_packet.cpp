// The media packet decoder on arbitrary bytes. A packet that decodes must encode back to the
// bytes it was read from (header and payload, without what followed); one that does not must
// be refused for the first check it fails.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "media_transport/media_transport.h"

using media_transport::MediaPacket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto packet = MediaPacket::decode(bytes);
  if (!packet) {
    const auto& e = packet.error();
    const bool consistent =
        (std::holds_alternative<media_transport::TooShort>(e) && size < media_transport::kHeaderSize) ||
        (std::holds_alternative<media_transport::BadMagic>(e) && size >= 24 && !media_transport::has_magic(bytes)) ||
        (std::holds_alternative<media_transport::UnknownKind>(e) && size >= 24 && data[4] > 6) ||
        (std::holds_alternative<media_transport::UnknownSubKind>(e) && size >= 24 && data[4] <= 6 && data[5] > 4) ||
        (std::holds_alternative<media_transport::Truncated>(e) && size >= 24 && data[4] <= 6 && data[5] <= 4);
    if (!consistent) std::abort();
    return 0;
  }
  if (packet->payload.size() != packet->payload_length) std::abort();
  if (packet->kind > media_transport::kMaxKind || packet->sub_kind > media_transport::kMaxSubKind) std::abort();
  const std::vector<std::uint8_t> again = MediaPacket::encode(*packet);
  if (again.size() != media_transport::kHeaderSize + packet->payload.size() || again.size() > size) std::abort();
  if (!std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
