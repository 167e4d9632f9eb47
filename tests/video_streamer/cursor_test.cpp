// The pointer of a second screen: location, pictures, compositing and the cursor loop.
#include <gtest/gtest.h>

#include "media_transport/media_transport.h"
#include "platform/sim.h"
#include "video_streamer/video_streamer.h"

namespace {

using namespace video_streamer;
using media_transport::MediaPacket;

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::sim_set("displays", nlohmann::json::array({{{"id", 1u}, {"width", 1920}, {"height", 1080}},
                                                         {{"id", 7u}, {"x", 1920}, {"width", 1194}, {"height", 834}}}));
  }
  void TearDown() override { platform::sim_reset(); }

  PacketSink collect() {
    return std::make_shared<const std::function<void(std::vector<std::uint8_t>)>>(
        [this](std::vector<std::uint8_t> bytes) { packets.push_back(*MediaPacket::decode(bytes)); });
  }
  void pointer_at(double x, double y) { platform::sim_set("cursor", {{"x", x}, {"y", y}}); }

  std::vector<MediaPacket> packets;
  CursorCache cache;
};

TEST(CursorPosition, ScalesToSixteenBits) {
  struct Case {
    std::int32_t pixel;
    std::uint16_t expected;
  };
  for (const Case& c : {Case{1194, 32767}, Case{2388, 65535}, Case{5000, 65535}, Case{-3, 0}, Case{0, 0}}) {
    auto payload = cursor_position_payload(true, c.pixel, 0, 2388, 1668);
    ASSERT_EQ(payload.size(), 5u);
    EXPECT_EQ(payload[0], 1);
    EXPECT_EQ(payload[1] << 8 | payload[2], c.expected) << c.pixel;
  }
  EXPECT_EQ(cursor_position_payload(false, 100, 100, 2388, 1668), (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
}

TEST_F(CursorTest, LocationOnADisplayInStreamPixels) {
  pointer_at(1920 + 597, 417);
  auto at = mouse_location_on_display(7, 2388, 1668);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->x, 1194);
  EXPECT_EQ(at->y, 834);
  EXPECT_DOUBLE_EQ(at->scale_x, 2.0);
  EXPECT_DOUBLE_EQ(at->scale_y, 2.0);
  pointer_at(1920 + 1194, 10);  // the right edge belongs to the next display
  EXPECT_FALSE(mouse_location_on_display(7, 2388, 1668).has_value());
  pointer_at(100, 100);
  EXPECT_FALSE(mouse_location_on_display(7, 2388, 1668).has_value());
}

TEST_F(CursorTest, FallbackArrowsAtTheirSizesAndHotSpots) {
  struct Case {
    double scale;
    std::uint32_t w, h;
  };
  for (const Case& c : {Case{2, 56, 80}, Case{0.5, 16, 25}, Case{1, 28, 40}}) {
    auto image = cache.current(c.scale, c.scale);
    EXPECT_EQ(image->width, c.w) << c.scale;
    EXPECT_EQ(image->height, c.h) << c.scale;
    EXPECT_EQ(image->hot_x, 1);
    EXPECT_EQ(image->hot_y, 1);
    ASSERT_EQ(image->pixels.size(), std::size_t{c.w} * c.h * 4);
    // Premultiplied: no colour byte exceeds its alpha.
    for (std::size_t i = 0; i < image->pixels.size(); i += 4)
      for (int k = 0; k < 3; ++k) ASSERT_LE(image->pixels[i + k], image->pixels[i + 3]);
  }
  // Inside the arrow is opaque white, a far corner transparent.
  auto arrow = cache.builtin(56, 80);
  EXPECT_GT(arrow->pixels[(20 * 56 + 6) * 4 + 3], 200);
  EXPECT_GT(arrow->pixels[(20 * 56 + 6) * 4], 200);
  EXPECT_EQ(arrow->pixels[(79 * 56 + 55) * 4 + 3], 0);
  EXPECT_EQ(cache.builtin(56, 80), arrow);  // cached: the very same picture
}

TEST_F(CursorTest, SystemCursorIsScaledAndCachedWhileUnchanged) {
  platform::sim_set("systemCursor", {{"width", 16},
                                     {"height", 24},
                                     {"hotSpot", {3, 4}},
                                     {"representations",
                                      {{{"pixelsWide", 16}, {"pixelsHigh", 24}, {"bgra", {10, 20, 30, 255}}},
                                       {{"pixelsWide", 32}, {"pixelsHigh", 48}, {"bgra", {40, 50, 60, 255}}}}}});
  auto first = cache.current(2, 2);
  EXPECT_EQ(first->width, 32u);
  EXPECT_EQ(first->height, 48u);
  EXPECT_EQ(first->hot_x, 6);
  EXPECT_EQ(first->hot_y, 8);
  EXPECT_EQ(first->pixels[0], 40);  // the representation that fits exactly
  EXPECT_EQ(cache.current(2, 2), first);
  // At 1.75 no representation fits: the nearest width (32 rather than 16 for 28) is resized.
  auto resized = cache.current(1.75, 1.75);
  EXPECT_EQ(resized->width, 28u);
  EXPECT_EQ(resized->height, 42u);
  EXPECT_NEAR(resized->pixels[0], 40, 1);
  EXPECT_NEAR(resized->pixels[2], 60, 1);  // byte order kept through the resize
}

TEST_F(CursorTest, GlobalCursorDataWhenTheSystemCursorIsMissing) {
  platform::sim_set("cursorData", {{"width", 20}, {"height", 30}, {"hotSpot", {2, 5}}, {"bgra", {1, 2, 3, 255}}});
  auto image = cache.current(1, 1);
  EXPECT_EQ(image->width, 20u);
  EXPECT_EQ(image->height, 30u);
  EXPECT_EQ(image->hot_y, 5);
  EXPECT_EQ(image->pixels[2], 3);
}

TEST(Composite, BlendsPremultipliedPixelsAroundTheHotSpot) {
  std::vector<std::uint8_t> picture(4 * 4 * 4, 200);
  CursorImage cursor;
  cursor.width = 2;
  cursor.height = 1;
  cursor.hot_x = 1;
  cursor.pixels = {10, 20, 30, 255, 50, 50, 50, 128};
  composite_cursor(picture, 4, 4, 16, cursor, 1, 1);
  const std::uint8_t* p = picture.data() + 16;  // row 1
  EXPECT_EQ(p[0], 10);                          // (0, 1): opaque copy
  EXPECT_EQ(p[2], 30);
  EXPECT_EQ(p[3], 200);                                            // alpha untouched
  EXPECT_EQ(p[4], std::min(255, (200 * 127 + 127) / 255 + 50));   // (1, 1): blended
  EXPECT_EQ(picture[0], 200);                                      // row 0 untouched
  composite_cursor(picture, 4, 4, 16, cursor, -10, 100);           // fully outside: nothing
}

TEST(CursorPicture, OnlyPicturesUpTo256AreSent) {
  CursorImage big;
  big.width = big.height = 300;
  big.pixels.resize(300 * 300 * 4);
  EXPECT_FALSE(cursor_picture_payload(big, 100, 100).has_value());
  CursorImage small;
  small.width = 2;
  small.height = 1;
  small.hot_x = -40000;
  small.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  auto payload = cursor_picture_payload(small, 70000, 1668);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(payload->begin(), payload->begin() + 12),
            (std::vector<std::uint8_t>{0, 2, 0, 1, 0x80, 0x00, 0, 0, 0xFF, 0xFF, 0x06, 0x84}));
  EXPECT_EQ(payload->size(), 12u + 8u);
}

TEST_F(CursorTest, LoopSendsPictureThenPositionsAndOneHidePacket) {
  auto sink = collect();
  CursorLoopState loop;
  pointer_at(1920 + 100, 100);
  cursor_step(loop, cache, 7, 2388, 1668, sink, 0);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].sub_kind, 2);  // the picture, then the position
  EXPECT_EQ(packets[1].sub_kind, 0);
  cursor_step(loop, cache, 7, 2388, 1668, sink, 8);  // unchanged: nothing
  EXPECT_EQ(packets.size(), 2u);
  pointer_at(1920 + 101, 100);
  cursor_step(loop, cache, 7, 2388, 1668, sink, 16);
  EXPECT_EQ(packets.size(), 3u);
  pointer_at(10, 10);  // leaves: one hide packet, then nothing
  cursor_step(loop, cache, 7, 2388, 1668, sink, 24);
  cursor_step(loop, cache, 7, 2388, 1668, sink, 32);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[3].payload, (std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
  pointer_at(1920 + 101, 100);  // back at the same place: announced again
  cursor_step(loop, cache, 7, 2388, 1668, sink, 40);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[4].payload[0], 1);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].kind, 5);
    EXPECT_EQ(packets[i].sequence, i);
    EXPECT_EQ(packets[i].flags, 0);
  }
}

TEST_F(CursorTest, UnchangedPictureRepeatsOncePerSecond) {
  auto sink = collect();
  CursorLoopState loop;
  pointer_at(1920 + 100, 100);
  // Checks fall on steps at least 100 ms apart: 0, 104, ..., 936, 1040, ...
  for (std::uint64_t t = 0; t <= 2100; t += 8) cursor_step(loop, cache, 7, 2388, 1668, sink, t);
  std::vector<std::uint64_t> sent;
  for (const auto& p : packets)
    if (p.sub_kind == 2) sent.push_back(p.sequence);
  EXPECT_EQ(sent.size(), 3u);  // at 0, 1040 and 2080
}

TEST_F(CursorTest, ChangedPictureIsSentWithinTheNextCheck) {
  auto sink = collect();
  CursorLoopState loop;
  pointer_at(1920 + 100, 100);
  cursor_step(loop, cache, 7, 2388, 1668, sink, 0);
  platform::sim_set("cursorData", {{"width", 20}, {"height", 30}, {"bgra", {1, 2, 3, 255}}});
  std::uint64_t sent_at = 0;
  for (std::uint64_t t = 8; t <= 200 && !sent_at; t += 8) {
    const std::size_t before = packets.size();
    cursor_step(loop, cache, 7, 2388, 1668, sink, t);
    if (packets.size() > before && packets.back().sub_kind == 2) sent_at = t;
  }
  EXPECT_GT(sent_at, 0u);
  EXPECT_LE(sent_at, 108u);
}

TEST_F(CursorTest, OversizedPicturesAreNeverSentButPositionsAre) {
  platform::sim_set("systemCursor", {{"width", 300},
                                     {"height", 300},
                                     {"representations", {{{"pixelsWide", 300}, {"pixelsHigh", 300}}}}});
  auto sink = collect();
  CursorLoopState loop;
  pointer_at(1920 + 100, 100);
  cursor_step(loop, cache, 7, 1194, 834, sink, 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].sub_kind, 0);
}

}  // namespace
