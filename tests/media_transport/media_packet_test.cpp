#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fixtures/common.h"
#include "media_transport/media_transport.h"

namespace {

using media_transport::BadMagic;
using media_transport::DecodeError;
using media_transport::MediaPacket;
using media_transport::Truncated;
using media_transport::TooShort;
using media_transport::UnknownKind;
using media_transport::UnknownSubKind;
using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Decodes from a heap block of exactly the given size, so AddressSanitizer catches a read past
// the end.
std::expected<MediaPacket, DecodeError> decode_exact(const Bytes& bytes) {
  auto block = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), block.get());
  return MediaPacket::decode(std::span<const std::uint8_t>(block.get(), bytes.size()));
}

struct HeaderCase {
  const char* name;
  MediaPacket packet;
  const char* header;  // the 24 header bytes in hex
};

TEST(MediaPacketEncode, WritesTheHeaderBigEndian) {
  const HeaderCase cases[] = {
      {"all zero kind 0", MediaPacket::make(0, 0, 0, 0, 0, {}), "4f4c4d50 00 00 0000 00000000 00000000 0000000000000000"},
      {"screen keyframe", MediaPacket::screen_video(true, 0, 0x0102030405060708, {0, 0, 0, 1, 0x65}),
       "4f4c4d50 03 01 0005 00000005 00000000 0102030405060708"},
      {"screen delta", MediaPacket::screen_video(false, 0x01020304, 1, {9}),
       "4f4c4d50 03 00 0004 00000001 01020304 0000000000000001"},
      {"cursor image", MediaPacket::cursor(2, 0xA0B0C0D0, 0x00000000DEADBEEF, Bytes(0x0100, 7)),
       "4f4c4d50 05 02 0000 00000100 a0b0c0d0 00000000deadbeef"},
      {"cursor position", MediaPacket::cursor(0, 3, 4, Bytes(8, 1)), "4f4c4d50 05 00 0000 00000008 00000003 0000000000000004"},
      {"speaker", MediaPacket::speaker(1, 0xFFFFFFFFFFFFFFFF, Bytes(0x010203, 0)),
       "4f4c4d50 06 00 0000 00010203 00000001 ffffffffffffffff"},
      {"every field at its maximum", MediaPacket::make(6, 4, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, Bytes(2, 0xAA)),
       "4f4c4d50 06 04 ffff 00000002 ffffffff ffffffffffffffff"},
      {"flags byte order", MediaPacket::make(1, 3, 0x1234, 0x00000100, 0x0000000100000000, Bytes(1, 0)),
       "4f4c4d50 01 03 1234 00000001 00000100 0000000100000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = MediaPacket::encode(c.packet);
    ASSERT_EQ(wire.size(), 24 + c.packet.payload.size());
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 24), hex(c.header));
    EXPECT_EQ(Bytes(wire.begin() + 24, wire.end()), c.packet.payload);
  }
}

TEST(MediaPacketEncode, WritesTheMagicAndTheRealPayloadLengthWhateverTheFieldsHold) {
  MediaPacket p;
  p.magic = 0;
  p.kind = 4;
  p.payload_length = 1000;  // stale: the payload below is 3 bytes
  p.payload = {'{', '}', '\n'};
  const Bytes wire = MediaPacket::encode(p);
  ASSERT_EQ(wire.size(), 27u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), hex("4f4c4d50 04 00 0000 00000003"));
  auto back = MediaPacket::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->magic, media_transport::kMagicValue);
  EXPECT_EQ(back->payload_length, 3u);
  EXPECT_EQ(back->payload, p.payload);
}

TEST(MediaPacketEncode, KindSpecificPacketsCarryTheirSubKindAndFlags) {
  const auto key = MediaPacket::screen_video(true, 7, 100, {1});
  EXPECT_EQ(key.kind, 3);
  EXPECT_EQ(key.sub_kind, 1);
  EXPECT_EQ(key.flags, 0x0005);
  const auto delta = MediaPacket::screen_video(false, 8, 100, {1});
  EXPECT_EQ(delta.sub_kind, 0);
  EXPECT_EQ(delta.flags, 0x0004);
  const auto speaker = MediaPacket::speaker(1, 5, {1, 2});
  EXPECT_EQ(speaker.kind, 6);
  EXPECT_EQ(speaker.sub_kind, 0);
  EXPECT_EQ(speaker.flags, 0);
  EXPECT_EQ(speaker.payload_length, 2u);
  EXPECT_EQ(speaker.magic, media_transport::kMagicValue);
}

TEST(MediaPacketDecode, RoundTripsEveryFieldAndPayload) {
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const MediaPacket packets[] = {
      MediaPacket::make(0, 0, 0, 0, 0, {}),
      MediaPacket::make(1, 1, 0x8001, 42, 1'700'000'000'000'000, {0, 0, 0, 1, 0x67}),
      MediaPacket::make(2, 3, 0, 0xFFFFFFFF, 12, Bytes(960, 0x80)),
      MediaPacket::screen_video(true, 0, 99, big),
      MediaPacket::make(4, 0, 0, 0, 0, Bytes{'{', '"', 'x', '"', ':', '1', '}'}),
      MediaPacket::cursor(2, 5, 6, Bytes(4096, 0xFF)),
      MediaPacket::make(6, 4, 0xFFFF, 1, 0xFFFFFFFFFFFFFFFF, Bytes(1, 0)),
  };
  for (const auto& p : packets) {
    SCOPED_TRACE(int(p.kind));
    const Bytes wire = MediaPacket::encode(p);
    EXPECT_EQ(wire.size(), 24 + p.payload.size());
    auto back = decode_exact(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
  }
}

TEST(MediaPacketDecode, IgnoresBytesAfterThePayload) {
  Bytes wire = MediaPacket::encode(MediaPacket::make(5, 0, 0, 9, 10, {1, 2, 3}));
  wire.insert(wire.end(), {4, 5, 6, 7});
  auto p = decode_exact(wire);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(p->payload_length, 3u);
}

TEST(MediaPacketDecode, AHeaderWithLengthZeroGivesAnEmptyPayload) {
  auto p = decode_exact(hex("4f4c4d50 02 00 0000 00000000 00000011 0000000000000022"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, 2);
  EXPECT_EQ(p->sequence, 0x11u);
  EXPECT_EQ(p->timestamp, 0x22u);
  EXPECT_TRUE(p->payload.empty());
}

TEST(MediaPacketDecode, AcceptsEveryKindAndSubKindInRange) {
  for (int kind = 0; kind <= 6; ++kind) {
    for (int sub = 0; sub <= 4; ++sub) {
      Bytes wire = hex("4f4c4d50 00 00 0000 00000000 00000000 0000000000000000");
      wire[4] = static_cast<std::uint8_t>(kind);
      wire[5] = static_cast<std::uint8_t>(sub);
      auto p = decode_exact(wire);
      ASSERT_TRUE(p) << kind << "/" << sub;
      EXPECT_EQ(p->kind, kind);
      EXPECT_EQ(p->sub_kind, sub);
    }
  }
}

struct RefusalCase {
  const char* name;
  Bytes bytes;
  DecodeError error;
};

TEST(MediaPacketDecode, RefusesInTheDocumentedOrder) {
  const RefusalCase cases[] = {
      {"empty", {}, TooShort{24, 0}},
      {"magic alone", hex("4f4c4d50"), TooShort{24, 4}},
      {"23 bytes starting with the magic", hex("4f4c4d50 06 04 0000 00000000 00000000 00000000000000"), TooShort{24, 23}},
      {"24 bytes, wrong magic, other fields bad too", hex("4f4c4d51 ff ff ffff ffffffff ffffffff ffffffffffffffff"),
       BadMagic{0x4F4C4D51}},
      {"magic in lower case", hex("6f6c6d70 00 00 0000 00000000 00000000 0000000000000000"), BadMagic{0x6F6C6D70}},
      {"kind 7", hex("4f4c4d50 07 00 0000 00000000 00000000 0000000000000000"), UnknownKind{7}},
      {"kind 255 before a bad sub-kind", hex("4f4c4d50 ff ff 0000 00000000 00000000 0000000000000000"), UnknownKind{255}},
      {"sub-kind 5", hex("4f4c4d50 06 05 0000 00000000 00000000 0000000000000000"), UnknownSubKind{5}},
      {"sub-kind before truncation", hex("4f4c4d50 00 80 0000 ffffffff 00000000 0000000000000000"), UnknownSubKind{0x80}},
      {"one payload byte missing", hex("4f4c4d50 01 00 0000 00000002 00000000 0000000000000000 aa"), Truncated{26, 25}},
      {"largest announced length", hex("4f4c4d50 01 00 0000 ffffffff 00000000 0000000000000000 aabb"),
       Truncated{24ull + 0xFFFFFFFFull, 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_exact(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The in-place reading gives what decode gives, field for field and refusal for refusal, and
// its payload is the packet's own bytes, not a copy (trailing bytes left out).
TEST(MediaPacketView, AgreesWithDecodeAndPointsIntoTheBytes) {
  Bytes with_tail = MediaPacket::encode(MediaPacket::make(1, 2, 0x0102, 7, 8, {9, 8, 7}));
  with_tail.insert(with_tail.end(), {1, 1});
  const Bytes inputs[] = {
      with_tail,
      MediaPacket::encode(MediaPacket::screen_video(true, 3, 4, Bytes(70'000, 0x42))),
      hex("4f4c4d50 02 00 0000 00000000 00000011 0000000000000022"),
      hex("4f4c4d50"),
      hex("4f4c4d51 00 00 0000 00000000 00000000 0000000000000000"),
      hex("4f4c4d50 07 00 0000 00000000 00000000 0000000000000000"),
      hex("4f4c4d50 06 05 0000 00000000 00000000 0000000000000000"),
      hex("4f4c4d50 01 00 0000 00000002 00000000 0000000000000000 aa"),
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    auto block = std::make_unique<std::uint8_t[]>(in.size());  // nothing beyond the bytes given
    std::copy(in.begin(), in.end(), block.get());
    const std::span<const std::uint8_t> bytes(block.get(), in.size());
    const auto copied = MediaPacket::decode(bytes);
    const auto view = media_transport::MediaPacketView::decode(bytes);
    ASSERT_EQ(view.has_value(), copied.has_value());
    if (!view) {
      EXPECT_EQ(view.error(), copied.error());
      continue;
    }
    EXPECT_EQ(view->kind, copied->kind);
    EXPECT_EQ(view->sub_kind, copied->sub_kind);
    EXPECT_EQ(view->flags, copied->flags);
    EXPECT_EQ(view->payload_length, copied->payload_length);
    EXPECT_EQ(view->sequence, copied->sequence);
    EXPECT_EQ(view->timestamp, copied->timestamp);
    EXPECT_EQ(view->payload.data(), block.get() + 24);
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), copied->payload);
  }
}

TEST(MediaPacketMagic, TellsMediaPayloadsFromText) {
  EXPECT_TRUE(media_transport::has_magic(hex("4f4c4d50")));
  EXPECT_TRUE(media_transport::has_magic(hex("4f4c4d50 07")));
  EXPECT_FALSE(media_transport::has_magic(hex("4f4c4d")));
  EXPECT_FALSE(media_transport::has_magic({}));
  const std::string text = R"({"type":"client.hello"})";
  EXPECT_FALSE(media_transport::has_magic(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(MediaPacketClock, NowIsWholeMicrosecondsSinceTheEpochAndZeroBeforeIt) {
  fixtures::ScopedManualClock clock;
  using namespace std::chrono;
  clock->set_system(system_clock::time_point(duration_cast<system_clock::duration>(microseconds(1'765'000'000'123'456) +
                                                                                     nanoseconds(999))));
  EXPECT_EQ(media_transport::now_micros(), 1'765'000'000'123'456u);
  clock->set_system(system_clock::time_point(duration_cast<system_clock::duration>(seconds(-5))));
  EXPECT_EQ(media_transport::now_micros(), 0u);
  clock->set_system(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(-1))));
  EXPECT_EQ(media_transport::now_micros(), 0u);
  clock->set_system(system_clock::time_point{});
  EXPECT_EQ(media_transport::now_micros(), 0u);
}

}  // namespace
