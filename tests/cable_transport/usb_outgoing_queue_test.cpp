// The writer queue's rules: a screen-video keyframe drops queued video, only the newest cursor
// image and position stay queued and go ahead of everything else, other payloads keep order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cable_transport/usb_outgoing_queue.h"
#include "media_transport/media_transport.h"

namespace {

using cable_transport::OutgoingQueue;
using cable_transport::Payload;
using media_transport::MediaPacket;

Payload json(std::string_view text) { return Payload(text.begin(), text.end()); }
Payload media(std::uint8_t kind, std::uint8_t sub_kind, std::uint16_t flags, std::uint32_t seq) {
  return MediaPacket::encode(MediaPacket::make(kind, sub_kind, flags, seq, 0, {static_cast<std::uint8_t>(seq)}));
}
Payload keyframe(std::uint32_t seq) { return MediaPacket::encode(MediaPacket::screen_video(true, seq, 0, {1, 2})); }
Payload delta(std::uint32_t seq) { return MediaPacket::encode(MediaPacket::screen_video(false, seq, 0, {3})); }
Payload cursor_image(std::uint32_t seq) { return MediaPacket::encode(MediaPacket::cursor(2, seq, 0, {9})); }
Payload cursor_position(std::uint32_t seq) { return MediaPacket::encode(MediaPacket::cursor(0, seq, 0, {8})); }

OutgoingQueue queue_of(std::vector<Payload> items) { return OutgoingQueue(items.begin(), items.end()); }

struct Case {
  const char* name;
  std::vector<Payload> before;
  Payload added;
  std::vector<Payload> after;
};

TEST(OutgoingQueue, Rules) {
  const Payload a = json(R"({"type":"a"})");
  const Payload b = json(R"({"type":"b"})");
  const Payload full_image = cursor_image(1);
  const Payload short_image(full_image.begin(), full_image.begin() + 23);
  const std::vector<Case> cases = {
      {"keyframe drops queued video", {a, keyframe(1), delta(2), b}, keyframe(3), {a, b, keyframe(3)}},
      {"keyframe by flag bit 0 only", {delta(1), a}, media(3, 0, 0x0001, 2), {a, media(3, 0, 0x0001, 2)}},
      {"keyframe by sub-kind only", {delta(1)}, media(3, 1, 0, 2), {media(3, 1, 0, 2)}},
      {"delta appended", {a, keyframe(1)}, delta(2), {a, keyframe(1), delta(2)}},
      {"keyframe keeps cursor and audio", {cursor_image(1), delta(2), media(6, 0, 0, 3)}, keyframe(4),
       {cursor_image(1), media(6, 0, 0, 3), keyframe(4)}},
      {"position after the image", {a, cursor_image(1), b}, cursor_position(2), {a, cursor_image(1), cursor_position(2), b}},
      {"newer position replaces", {a, cursor_image(1), cursor_position(2), b}, cursor_position(3),
       {a, cursor_image(1), cursor_position(3), b}},
      {"position first without an image", {a}, cursor_position(1), {cursor_position(1), a}},
      {"image first", {a}, cursor_image(1), {cursor_image(1), a}},
      {"newer image replaces", {cursor_image(1), a}, cursor_image(2), {cursor_image(2), a}},
      {"image goes ahead of a position", {cursor_position(1), a}, cursor_image(2), {cursor_image(2), cursor_position(1), a}},
      {"other cursor sub-kind is ordinary", {a}, media(5, 1, 0, 1), {a, media(5, 1, 0, 1)}},
      {"other media appended", {a}, media(2, 0, 0, 1), {a, media(2, 0, 0, 1)}},
      {"23 bytes with the magic is ordinary", {a}, short_image, {a, short_image}},
      {"json appended", {cursor_image(1)}, b, {cursor_image(1), b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = queue_of(c.before);
    cable_transport::enqueue_realtime_outgoing(q, c.added);
    EXPECT_EQ(std::vector<Payload>(q.begin(), q.end()), c.after);
  }
}

TEST(OutgoingQueue, BurstKeepsOneCursorOfEachAndOnlyVideoSinceTheLastKeyframe) {
  OutgoingQueue q;
  std::vector<Payload> texts;
  for (std::uint32_t i = 0; i < 300; ++i) {
    if (i % 30 == 0) {
      cable_transport::enqueue_realtime_outgoing(q, keyframe(i));
    } else {
      cable_transport::enqueue_realtime_outgoing(q, delta(i));
    }
    cable_transport::enqueue_realtime_outgoing(q, cursor_position(i));
    if (i % 50 == 0) cable_transport::enqueue_realtime_outgoing(q, cursor_image(i));
    if (i % 10 == 0) {
      texts.push_back(json("{\"n\":" + std::to_string(i) + "}"));
      cable_transport::enqueue_realtime_outgoing(q, texts.back());
    }
  }
  std::vector<Payload> expected = {cursor_image(250), cursor_position(299)};
  // Texts queued before the last keyframe keep their places; video before it is gone.
  for (std::uint32_t i = 0; i < 300; ++i) {
    if (i >= 270) expected.push_back(i == 270 ? keyframe(i) : delta(i));
    if (i % 10 == 0) expected.push_back(json("{\"n\":" + std::to_string(i) + "}"));
  }
  EXPECT_EQ(std::vector<Payload>(q.begin(), q.end()), expected);
}

}  // namespace
