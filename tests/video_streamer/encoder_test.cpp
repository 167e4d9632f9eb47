// The encoder's output decoded by ffprobe and ffmpeg: size, keyframes, headers, content.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/common.h"
#include "media_transport/media_transport.h"
#include "platform/cg.h"
#include "platform/sim.h"
#include "decode.h"
#include "video_streamer/video_streamer.h"

namespace {

using namespace video_streamer;

TEST(StreamParameters, FrameRatesIntervalsAndForcedKeyframes) {
  struct Case {
    std::uint32_t requested, rate;
    std::uint64_t interval;
  };
  for (const Case& c : {Case{0, 60, 16'666}, Case{60, 60, 16'666}, Case{120, 60, 16'666}, Case{30, 30, 33'333},
                        Case{1, 1, 1'000'000}, Case{59, 59, 16'949}}) {
    EXPECT_EQ(effective_frame_rate(c.requested), c.rate) << c.requested;
    EXPECT_EQ(frame_interval_micros(effective_frame_rate(c.requested)), c.interval) << c.requested;
  }
  std::vector<std::uint32_t> forced;
  for (std::uint32_t n = 0; n < 46; ++n)
    if (is_forced_keyframe(n, 30)) forced.push_back(n);
  EXPECT_EQ(forced, (std::vector<std::uint32_t>{0, 15, 30, 45}));
  for (std::uint32_t n = 0; n < 5; ++n) EXPECT_TRUE(is_forced_keyframe(n, 1));
}

TEST(StreamParameters, BitRateByPixelCount) {
  EXPECT_EQ(bit_rate_for(2388, 1668), 25'000'000u);
  EXPECT_EQ(bit_rate_for(1920, 1080), 20'000'000u);
  EXPECT_EQ(bit_rate_for(1366, 1024), 14'000'000u);
  EXPECT_EQ(bit_rate_for(1024, 768), 8'000'000u);
  EXPECT_EQ(bit_rate_for(1000, 1000), 14'000'000u);  // exactly 1,000,000 is not below it
  EXPECT_EQ(bit_rate_for(1000, 2000), 20'000'000u);  // 2,000,000 is above 1,999,999
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::sim_reset(); }
  void TearDown() override { platform::sim_reset(); }

  // Encodes `count` captures of the main display at w x h with the given forced keyframes
  // and writes the stream to a file.
  std::vector<EncodedFrame> encode(std::uint32_t w, std::uint32_t h, std::uint32_t count, std::uint32_t rate) {
    platform::sim_set("displays", nlohmann::json::array({{{"id", 1u}, {"width", w}, {"height", h}}}));
    auto encoder = H264Encoder::create(w, h, rate);
    EXPECT_TRUE(encoder.has_value());
    std::vector<EncodedFrame> frames;
    std::vector<std::uint8_t> stream;
    for (std::uint32_t n = 0; n < count; ++n) {
      auto image = platform::cg::display_create_image(1);
      EXPECT_TRUE(image.has_value());
      EXPECT_TRUE((*encoder)->encode(image->data, image->bytes_per_row, 1000 + n, n, is_forced_keyframe(n, rate)));
      auto& q = *(*encoder)->queue();
      std::lock_guard lock(q.mutex);
      for (auto& f : q.frames) {
        stream.insert(stream.end(), f.annex_b.begin(), f.annex_b.end());
        frames.push_back(std::move(f));
      }
      q.frames.clear();
    }
    video_test::write_file(file, stream);
    return frames;
  }

  fixtures::TempDir dir;
  std::filesystem::path file = dir.path() / "stream.h264";
};

TEST_F(EncoderTest, DecodesAtTheSizeWithKeyframesTwiceASecond) {
  auto frames = encode(320, 240, 31, 30);
  ASSERT_EQ(frames.size(), 31u);
  auto decoded = video_test::probe_frames(file);
  ASSERT_EQ(decoded.size(), 31u);
  for (std::size_t n = 0; n < decoded.size(); ++n) {
    EXPECT_EQ(decoded[n].width, 320);
    EXPECT_EQ(decoded[n].height, 240);
    const bool expected_key = n == 0 || n == 15 || n == 30;
    EXPECT_EQ(decoded[n].key, expected_key) << "frame " << n;
    EXPECT_EQ(frames[n].keyframe, expected_key) << "frame " << n;
    EXPECT_EQ(frames[n].frame_number, n);
    EXPECT_EQ(frames[n].capture_time, 1000 + n);
  }
}

TEST_F(EncoderTest, KeyframesBeginWithParameterSetsBehindFourByteStartCodes) {
  auto frames = encode(128, 96, 16, 30);
  for (const auto& f : frames) {
    auto types = nal_unit_types(f.annex_b);
    ASSERT_FALSE(types.empty());
    // Every NAL unit sits behind 00 00 00 01: as many 4-byte codes as units.
    std::size_t long_codes = 0;
    for (std::size_t i = 0; i + 3 < f.annex_b.size(); ++i)
      if (f.annex_b[i] == 0 && f.annex_b[i + 1] == 0 && f.annex_b[i + 2] == 0 && f.annex_b[i + 3] == 1) ++long_codes;
    EXPECT_EQ(long_codes, types.size());
    ASSERT_GE(f.annex_b.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.annex_b.begin(), f.annex_b.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
    if (f.keyframe) {
      auto sps = std::find(types.begin(), types.end(), 7);
      auto pps = std::find(types.begin(), types.end(), 8);
      auto idr = std::find(types.begin(), types.end(), 5);
      ASSERT_NE(idr, types.end());
      EXPECT_LT(sps, pps);
      EXPECT_LT(pps, idr);
    } else {
      EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0);
      EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0);
    }
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(frames[15].keyframe);
}

TEST_F(EncoderTest, ContentCarriesTheCaptureNumberAndTheGradients) {
  constexpr std::uint32_t w = 160, h = 128, count = 4;
  encode(w, h, count, 30);
  auto pixels = video_test::decode_bgra(file);
  ASSERT_EQ(pixels.size(), std::size_t{w} * h * 4 * count);
  auto at = [&](std::uint32_t n, std::uint32_t x, std::uint32_t y) {
    return pixels.data() + ((std::size_t{n} * h + y) * w + x) * 4;
  };
  constexpr int kTolerance = 12;  // limited-range YUV 4:2:0 and lossy coding
  for (std::uint32_t n = 0; n < count; ++n) {
    for (auto [x, y] : {std::pair{w / 2, h / 2}, std::pair{w / 4, h / 4}, std::pair{3 * w / 4, 3 * h / 4}}) {
      const std::uint8_t* p = at(n, x, y);
      EXPECT_NEAR(p[0], x * 255 / (w - 1), kTolerance) << "blue, capture " << n;
      EXPECT_NEAR(p[1], y * 255 / (h - 1), kTolerance) << "green, capture " << n;
      EXPECT_NEAR(p[2], (8 * n) % 256, kTolerance) << "red, capture " << n;
    }
  }
}

TEST_F(EncoderTest, OddSizesArePaddedByRepeatingTheLastColumnAndRow) {
  encode(161, 99, 2, 30);
  auto decoded = video_test::probe_frames(file);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].width, 162);
  EXPECT_EQ(decoded[0].height, 100);
  auto pixels = video_test::decode_bgra(file);
  ASSERT_EQ(pixels.size(), std::size_t{162} * 100 * 4 * 2);
  const std::uint8_t* last_row = pixels.data() + std::size_t{99} * 162 * 4;
  EXPECT_NEAR(last_row[161 * 4], 255, 12);  // the padding column is the last one again
  EXPECT_NEAR(last_row[161 * 4 + 1], 255, 12);
}

TEST(Encoder, RefusesAnImpossibleSizeWithTheSessionText) {
  auto encoder = H264Encoder::create(0, 100, 30);
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error(), "VTCompressionSessionCreate failed with status -1");
}

TEST(Encoder, RefusesARowLayoutThatDoesNotHoldThePicture) {
  auto encoder = H264Encoder::create(64, 64, 30);
  ASSERT_TRUE(encoder.has_value());
  std::vector<std::uint8_t> short_rows(64 * 64 * 4, 0);
  auto status = (*encoder)->encode(short_rows, 63 * 4, 0, 0, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Captured BGRA frame has invalid row layout");
}

TEST(ScreenPacket, KeyframeAndDeltaHeaders) {
  EncodedFrame key{{0, 0, 0, 1, 0x65}, 77, 3, true};
  auto packet = media_transport::MediaPacket::decode(screen_packet(key));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->kind, 3);
  EXPECT_EQ(packet->sub_kind, 1);
  EXPECT_EQ(packet->flags, 0x0005);
  EXPECT_EQ(packet->sequence, 3u);
  EXPECT_EQ(packet->timestamp, 77u);
  EXPECT_EQ(packet->payload, key.annex_b);
  EncodedFrame delta{{0, 0, 0, 1, 0x41}, 78, 4, false};
  packet = media_transport::MediaPacket::decode(screen_packet(delta));
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->sub_kind, 0);
  EXPECT_EQ(packet->flags, 0x0004);
}

TEST(NalUnitTypes, ReadsThreeAndFourByteStartCodes) {
  const std::vector<std::uint8_t> bytes{0, 0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 9, 0, 0, 0, 1, 0x65, 1};
  EXPECT_EQ(nal_unit_types(bytes), (std::vector<std::uint8_t>{7, 8, 5}));
}

}  // namespace
