// The PCM payload check, its encoder, and the age rule of speaker packets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "camera_audio/pcm.h"
#include "media_transport/media_transport.h"

namespace {

using camera_audio::encode_pcm;
using camera_audio::pcm_well_formed;

std::vector<std::uint8_t> payload(std::size_t sample_bytes, std::uint32_t rate = 48000, std::uint8_t channels = 1,
                                  std::uint8_t format = 1, std::uint16_t reserved = 0, std::uint32_t session = 7) {
  std::vector<std::uint8_t> p{std::uint8_t(rate >> 24), std::uint8_t(rate >> 16), std::uint8_t(rate >> 8),
                              std::uint8_t(rate),       channels,                 format,
                              std::uint8_t(reserved >> 8), std::uint8_t(reserved), std::uint8_t(session >> 24),
                              std::uint8_t(session >> 16), std::uint8_t(session >> 8), std::uint8_t(session)};
  p.resize(12 + sample_bytes, 0x11);
  return p;
}

TEST(PcmPayload, WellFormedOnlyWithTheExactHeaderAndAnEvenLength) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  auto odd = payload(3);
  const Case cases[] = {
      {"one sample (14 bytes)", payload(2), true},
      {"960 samples (1932 bytes)", payload(1920), true},
      {"13 bytes", payload(1), false},
      {"1933 bytes", payload(1921), false},
      {"1934 bytes", payload(1922), false},
      {"odd length", odd, false},
      {"header only", payload(0), false},
      {"44100 Hz", payload(2, 44100), false},
      {"two channels", payload(2, 48000, 2), false},
      {"float format", payload(2, 48000, 1, 3), false},
      {"reserved set", payload(2, 48000, 1, 1, 1), false},
      {"reserved high byte set", payload(2, 48000, 1, 1, 0x100), false},
      {"session 0", payload(2, 48000, 1, 1, 0, 0), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm_well_formed(c.bytes), c.ok) << c.what;
}

TEST(PcmPayload, EncodeWritesTheHeaderAndRefusesBadBlocks) {
  const std::vector<std::uint8_t> samples{1, 2, 3, 4};
  auto encoded = encode_pcm(samples, 0x01020304);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, (std::vector<std::uint8_t>{0, 0, 0xBB, 0x80, 1, 1, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_TRUE(pcm_well_formed(*encoded));
  EXPECT_EQ(camera_audio::pcm_session_id(*encoded), 0x01020304u);

  const std::vector<std::uint8_t> odd(3), none, too_long(1922), max(1920);
  for (const auto* bad : {&odd, &none, &too_long}) EXPECT_EQ(encode_pcm(*bad, 1).error(), "Invalid audio samples");
  EXPECT_EQ(encode_pcm(samples, 0).error(), "Invalid audio samples");
  EXPECT_TRUE(encode_pcm(max, 1));
}

std::vector<std::uint8_t> speaker_packet(std::uint64_t stamp, std::uint8_t kind = 6, std::uint8_t sub_kind = 0) {
  auto packet = media_transport::MediaPacket::encode(media_transport::MediaPacket::make(kind, 0, 0, 1, stamp, {1, 2}));
  packet[5] = sub_kind;
  return packet;
}

TEST(SpeakerPacketAge, OlderThanSixtyMillisecondsExpires) {
  const std::uint64_t now = 1'700'000'000'000'000;
  EXPECT_TRUE(camera_audio::speaker_packet_expired(speaker_packet(now - 61'000), now));
  EXPECT_FALSE(camera_audio::speaker_packet_expired(speaker_packet(now - 60'000), now));
  EXPECT_FALSE(camera_audio::speaker_packet_expired(speaker_packet(now + 5'000'000), now)) << "future stamps count as 0";
  // Only speaker packets of a known sub-kind are judged.
  EXPECT_FALSE(camera_audio::speaker_packet_expired(speaker_packet(0, 3), now));
  EXPECT_FALSE(camera_audio::speaker_packet_expired(speaker_packet(0, 6, 5), now));
  auto short_packet = speaker_packet(0);
  short_packet.resize(23);
  EXPECT_FALSE(camera_audio::speaker_packet_expired(short_packet, now));
  auto bad_magic = speaker_packet(0);
  bad_magic[0] = 'X';
  EXPECT_FALSE(camera_audio::speaker_packet_expired(bad_magic, now));
  // Against the real clock.
  EXPECT_TRUE(camera_audio::speaker_packet_expired(speaker_packet(media_transport::now_micros() - 61'000)));
  EXPECT_FALSE(camera_audio::speaker_packet_expired(speaker_packet(media_transport::now_micros() + 1'000'000)));
}

}  // namespace
