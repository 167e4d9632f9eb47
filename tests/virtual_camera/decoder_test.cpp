// The camera's H.264 decoder on real libx264 streams, its own statuses, and the BGRA rotation.
#include <gtest/gtest.h>

#include <libavutil/error.h>

#include "virtual_camera/codec_library.h"
#include "virtual_camera/h264_decoder.h"
#include "virtual_camera/streams.h"

namespace {

using camera_streams::join;
using virtual_camera::BgraPicture;
using Bytes = std::vector<std::uint8_t>;

// The units of the first access unit by type.
struct KeyframeParts {
  Bytes sps, pps, idr;
};

KeyframeParts parts_of(const Bytes& unit) {
  KeyframeParts p;
  for (const auto& nal : virtual_camera::split_annex_b(unit)) {
    Bytes with_code = {0, 0, 0, 1};
    with_code.insert(with_code.end(), nal.bytes.begin(), nal.bytes.end());
    if (nal.type() == 7) p.sps = with_code;
    if (nal.type() == 8) p.pps = with_code;
    if (nal.type() == 5) p.idr = with_code;
  }
  return p;
}

const camera_streams::Stream& small_stream() {
  static const auto s = camera_streams::make_stream(320, 240, 12, 6);
  return s;
}

TEST(CameraDecoder, AMissingCodecLibraryIsNamedInTheError) {
  auto missing = virtual_camera::load_codec_library("libavcodec-missing.so.0", virtual_camera::avutil_soname());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("the camera decoder needs libavcodec-missing.so.0, which could not be loaded: ", 0), 0u)
      << missing.error();
  auto no_util = virtual_camera::load_codec_library(virtual_camera::avcodec_soname(), "libavutil-missing.so.0");
  ASSERT_FALSE(no_util);
  EXPECT_NE(no_util.error().find("libavutil-missing.so.0"), std::string::npos);
  // A library without the codec's functions: the first one missing is named.
  auto wrong = virtual_camera::load_codec_library("libz.so.1", virtual_camera::avutil_soname());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("libz.so.1, which could not be loaded: it has no av_packet_alloc"), std::string::npos)
      << wrong.error();
  EXPECT_TRUE(virtual_camera::load_codec_library()) << "the installed libavcodec";
}

TEST(CameraDecoder, DecodesEveryUnitOfARealStreamLikeFfmpeg) {
  const auto& s = small_stream();
  auto decoder = virtual_camera::make_h264_decoder();
  ASSERT_TRUE(decoder);
  for (std::size_t i = 0; i < s.access_units.size(); ++i) {
    BgraPicture picture;
    ASSERT_EQ(decoder->decode(s.access_units[i], picture), virtual_camera::kDecodedPicture) << "unit " << i;
    EXPECT_EQ(picture.width, 320u);
    EXPECT_EQ(picture.height, 240u);
    EXPECT_GT(camera_streams::psnr(picture.pixels, s.reference[i]), 35.0) << "unit " << i;
  }
}

TEST(CameraDecoder, FullHdPicturesComeBackTight) {
  const auto s = camera_streams::make_stream(1920, 1080, 2);
  auto decoder = virtual_camera::make_h264_decoder();
  BgraPicture picture;
  ASSERT_EQ(decoder->decode(s.access_units[0], picture), virtual_camera::kDecodedPicture);
  EXPECT_EQ(picture.pixels.size(), 8'294'400u);
  EXPECT_GT(camera_streams::psnr(picture.pixels, s.reference[0]), 35.0);
}

TEST(CameraDecoder, StatusesOfTheUnitsItKeepsToItself) {
  const auto& s = small_stream();
  const KeyframeParts key = parts_of(s.access_units[0]);
  ASSERT_FALSE(key.sps.empty());
  ASSERT_FALSE(key.pps.empty());
  ASSERT_FALSE(key.idr.empty());
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  BgraPicture picture;

  struct Step {
    const char* what;
    Bytes unit;
    int status;
  };
  const std::vector<Step> steps = {
      {"a picture before any parameter set", key.idr, virtual_camera::kNoPicture},
      {"data without a start code", Bytes{0x65, 0x88, 0x84, 0x00}, virtual_camera::kNoPicture},
      {"only the parameter sets", join({key.sps, key.pps}), virtual_camera::kNoPicture},
      {"then the slice alone", key.idr, virtual_camera::kDecodedPicture},
      {"a delimiter alone", aud, virtual_camera::kNoPicture},
      {"the same parameter sets again with a P picture", join({aud, key.sps, key.pps, s.access_units[1]}),
       virtual_camera::kDecodedPicture},
  };
  auto decoder = virtual_camera::make_h264_decoder();
  for (const auto& step : steps) EXPECT_EQ(decoder->decode(step.unit, picture), step.status) << step.what;
  EXPECT_EQ(decoder->decode({}, picture), virtual_camera::kInvalidArguments);
}

TEST(CameraDecoder, MixedStartCodesSplitCleanly) {
  const Bytes data = {0xAA, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 0, 0, 0, 1, 0, 0, 1};
  const auto units = virtual_camera::split_annex_b(data);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].bytes.begin(), units[0].bytes.end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(units[1].bytes.begin(), units[1].bytes.end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(units[2].bytes.begin(), units[2].bytes.end()), (Bytes{0x65, 4}));

  EXPECT_TRUE(virtual_camera::holds_idr_slice(Bytes{0, 0, 1, 0x65}));
  EXPECT_TRUE(virtual_camera::holds_idr_slice(Bytes{9, 0, 0, 0, 1, 0x25, 0}));
  EXPECT_FALSE(virtual_camera::holds_idr_slice(Bytes{0, 0, 0, 1, 0x41, 0x65}));
  EXPECT_FALSE(virtual_camera::holds_idr_slice(Bytes{0x65}));
}

TEST(CameraDecoder, ANewStreamReopensTheCodec) {
  const auto& small = small_stream();
  const auto large = camera_streams::make_stream(640, 480, 1);
  auto decoder = virtual_camera::make_h264_decoder();
  BgraPicture picture;
  ASSERT_EQ(decoder->decode(small.access_units[0], picture), virtual_camera::kDecodedPicture);
  ASSERT_EQ(decoder->decode(large.access_units[0], picture), virtual_camera::kDecodedPicture);
  EXPECT_EQ(picture.width, 640u);
  EXPECT_GT(camera_streams::psnr(picture.pixels, large.reference[0]), 35.0);
}

TEST(CameraDecoder, ASliceOfAMissingPictureParameterSetIsAnError) {
  const auto& s = small_stream();
  auto decoder = virtual_camera::make_h264_decoder();
  BgraPicture picture;
  ASSERT_EQ(decoder->decode(s.access_units[0], picture), virtual_camera::kDecodedPicture);
  const int status = decoder->decode(Bytes{0, 0, 0, 1, 0x41, 0xCC, 0x80, 0x12, 0x34, 0x56}, picture);
  EXPECT_EQ(status, AVERROR_INVALIDDATA);
  EXPECT_TRUE(picture.pixels.empty());
}

TEST(CameraDecoder, FailureTexts) {
  EXPECT_EQ(virtual_camera::decode_failure_text(-12909), "Native camera decode failed: 0xffffcd93");
  EXPECT_EQ(virtual_camera::decode_failure_text(AVERROR_INVALIDDATA), "Native camera decode failed: 0xbebbb1b7");
  EXPECT_EQ(virtual_camera::decode_failure_text(-1), "Native camera decode failed: 0xffffffff");
  EXPECT_EQ(virtual_camera::decode_failure_text(26), "Native camera decode failed: 0x1a");
}

// A 4 x 2 picture whose pixel (x, y) holds the bytes x, y, 7, 255.
Bytes numbered(std::uint32_t w, std::uint32_t h) {
  Bytes p;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) p.insert(p.end(), {std::uint8_t(x), std::uint8_t(y), 7, 255});
  return p;
}

std::vector<std::pair<int, int>> coordinates(const BgraPicture& p) {
  std::vector<std::pair<int, int>> out;
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) out.emplace_back(p.pixels[i], p.pixels[i + 1]);
  return out;
}

TEST(RotateBgra, QuarterAndHalfTurnsOfFourByTwo) {
  const Bytes src = numbered(4, 2);
  using C = std::vector<std::pair<int, int>>;
  struct Case {
    std::uint32_t degrees, width, height;
    C pixels;
  };
  const std::vector<Case> cases = {
      {90, 2, 4, C{{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}, {3, 1}, {3, 0}}},
      {180, 4, 2, C{{3, 1}, {2, 1}, {1, 1}, {0, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}}},
      {270, 2, 4, C{{3, 0}, {3, 1}, {2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}},
      {0, 4, 2, C{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {45, 4, 2, C{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}},
  };
  for (const auto& c : cases) {
    const auto turned = virtual_camera::rotate_bgra(4, 2, src, c.degrees);
    EXPECT_EQ(turned.width, c.width) << c.degrees;
    EXPECT_EQ(turned.height, c.height) << c.degrees;
    EXPECT_EQ(coordinates(turned), c.pixels) << c.degrees;
    if (c.degrees % 90 == 0 && c.degrees != 0) {
      // The fallback turns the same way as the library.
      Bytes portable(src.size(), 0);
      virtual_camera::rotate_bgra_portable(src, portable, 4, 2, c.degrees);
      EXPECT_EQ(portable, turned.pixels) << c.degrees;
    }
  }
}

TEST(RotateBgra, RefusesBadSizes) {
  EXPECT_TRUE(virtual_camera::rotate_bgra(4097, 1, Bytes(4097 * 4), 90).pixels.empty());
  EXPECT_TRUE(virtual_camera::rotate_bgra(4, 2, Bytes(31), 90).pixels.empty());
  EXPECT_TRUE(virtual_camera::rotate_bgra(0, 2, Bytes(), 90).pixels.empty());
  const auto big = virtual_camera::rotate_bgra(1280, 720, Bytes(1280 * 720 * 4, 1), 90);
  EXPECT_EQ(big.width, 720u);
  EXPECT_EQ(big.height, 1280u);
}

}  // namespace
