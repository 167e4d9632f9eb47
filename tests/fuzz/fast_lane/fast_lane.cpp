// Fuzz target for the fast-lane datagram parser and decryptor, and the lane's handling of
// what it returns.
//
// The input is a script of datagrams for one fresh session:
//   op byte, bit 0 set   -> raw datagram: length byte, then that many bytes; with bit 1 set
//                           the session id at bytes 6..22 is replaced by the live session's.
//   op byte, bit 0 clear -> sealed datagram: kind byte, 8 sequence bytes, 12 record bytes;
//                           sealed with the session key ("BQT4" when bit 1 is set), then with
//                           bit 2 set one byte (position from the next byte) is flipped; bit 3
//                           clear means the device is paired.
// Sealed datagrams reach the record validation and message building, which random bytes
// could never authenticate their way into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fixtures/recording_fast_lane_host.h"
#include "transport_security/device_side.h"
#include "transport_security/secure_lane.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool take(std::size_t k, const std::uint8_t*& out) {
    if (n < k) return false;
    out = p;
    p += k;
    n -= k;
    return true;
  }
  bool byte(std::uint8_t& b) {
    const std::uint8_t* q;
    if (!take(1, q)) return false;
    b = *q;
    return true;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kToken(64, 'a');
  transport_security::FastLaneRegistry reg;
  fixtures::RecordingFastLaneHost host;
  auto session = device_side::from_offer(reg.issue(kToken, "fuzz"));
  Reader in{data, size};

  for (std::uint8_t op; in.byte(op);) {
    device_side::Bytes d;
    std::uint64_t seq = 0;
    bool sealed = false;
    if (op & 1) {
      std::uint8_t len;
      const std::uint8_t* bytes;
      if (!in.byte(len) || !in.take(len, bytes)) break;
      d.assign(bytes, bytes + len);
      if ((op & 2) && d.size() >= 22) std::memcpy(d.data() + 6, session.id.data(), 16);
    } else {
      std::uint8_t kind;
      const std::uint8_t *seq_bytes, *record;
      if (!in.byte(kind) || !in.take(8, seq_bytes) || !in.take(12, record)) break;
      for (int i = 7; i >= 0; --i) seq = (seq << 8) | seq_bytes[i];
      const std::size_t record_len = kind == 8 ? 12 : 10;
      device_side::Bytes rec(record, record + record_len);
      d = (op & 2) ? device_side::bqt4(session, kind, seq, rec) : device_side::bqt3(session, kind, seq, rec);
      sealed = true;
      if (op & 4) {
        std::uint8_t at;
        if (!in.byte(at)) break;
        d[at % d.size()] ^= 0x01;
        sealed = false;
      }
    }
    if (op & 8)
      host.unpair(kToken);
    else
      host.pair(kToken);

    // The whole lane path: decryption, paired check, acknowledgement, hand-on.
    std::size_t acks = 0;
    auto outcome = transport_security::handle_secure_datagram(reg, host, d, [&](std::span<const std::uint8_t> ack) {
      check(ack.size() == 45);
      check(std::memcmp(ack.data() + 5, d.data() + 6, 16) == 0);
      check(std::memcmp(ack.data() + 21, d.data() + 22, 8) == 0);
      ++acks;
    });
    check((outcome == transport_security::LaneOutcome::Delivered) == (acks == 1));
    if (outcome == transport_security::LaneOutcome::Delivered) {
      auto last = host.deliveries().back();
      check(last.token == kToken);
      check(last.message.contains("type") && last.message.contains("seq"));
      if (sealed) check(last.message["seq"].get<std::uint64_t>() == seq);
    }
    if (outcome == transport_security::LaneOutcome::Revoked) {
      check(reg.session_count() == 0);
      session = device_side::from_offer(reg.issue(kToken, "fuzz"));
    }
  }
  return 0;
}
