// The stream thread end to end: capture, settling, encoding and the packets it hands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <mutex>
#include <thread>

#include "decode.h"
#include "fixtures/common.h"
#include "media_transport/media_transport.h"
#include "platform/sim.h"
#include "video_streamer/video_streamer.h"

namespace {

using namespace video_streamer;
using media_transport::MediaPacket;

// Collects the packets a streamer sends, with the thread that sent them.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MediaPacket> packets;
  std::vector<std::thread::id> senders;

  PacketSink sink() {
    return std::make_shared<const std::function<void(std::vector<std::uint8_t>)>>([this](std::vector<std::uint8_t> bytes) {
      auto packet = MediaPacket::decode(bytes);
      std::lock_guard lock(mutex);
      if (packet) packets.push_back(std::move(*packet));
      senders.push_back(std::this_thread::get_id());
      changed.notify_all();
    });
  }
  std::vector<MediaPacket> video() {
    std::lock_guard lock(mutex);
    std::vector<MediaPacket> out;
    for (const auto& p : packets)
      if (p.kind == media_transport::kKindScreenVideo) out.push_back(p);
    return out;
  }
  // Waits for `count` video packets (a generous limit that only guards against a hang).
  bool wait_video(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t n = 0;
      for (const auto& p : packets) n += p.kind == media_transport::kKindScreenVideo;
      return n >= count;
    });
  }
};

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::sim_set("displays", nlohmann::json::array({{{"id", 1u}, {"width", 320}, {"height", 240}}}));
    // The pointer off the display, so nothing is drawn into the picture.
    platform::sim_set("cursor", {{"x", -50}, {"y", -50}});
  }
  void TearDown() override { platform::sim_reset(); }

  // Streams 320 x 240 at 30 Hz while the first captures are 3 of the requested size and then
  // `transitional` of 256 x 128; the first five video packets.
  std::vector<MediaPacket> stream_with_transition(int transitional) {
    auto sizes = nlohmann::json::array();
    for (int i = 0; i < 3; ++i) sizes.push_back({320, 240});
    for (int i = 0; i < transitional; ++i) sizes.push_back({256, 128});
    platform::sim_set("captureSizes", sizes);
    VideoStreamer streamer;
    streamer.start(1, 320, 240, 30, sink.sink());
    EXPECT_TRUE(sink.wait_video(5));
    streamer.stop();
    auto video = sink.video();
    video_test::write_file(file, stream_of(video));
    return video;
  }

  std::vector<std::uint8_t> stream_of(const std::vector<MediaPacket>& video) {
    std::vector<std::uint8_t> out;
    for (const auto& p : video) out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
  }

  fixtures::LogCapture logs;
  fixtures::TempDir dir;
  std::filesystem::path file = dir.path() / "stream.h264";
  Sink sink;
};

TEST_F(StreamerTest, SendsDecodableFramesFromTheStreamThreadStartingWithAKeyframe) {
  VideoStreamer streamer;
  streamer.start(1, 320, 240, 30, sink.sink());
  ASSERT_TRUE(sink.wait_video(16));
  streamer.stop();
  auto video = sink.video();
  ASSERT_GE(video.size(), 16u);
  EXPECT_EQ(video[0].sub_kind, 1);
  EXPECT_EQ(video[0].flags, 0x0005);
  for (std::size_t n = 0; n < video.size(); ++n) {
    EXPECT_EQ(video[n].sequence, n);
    EXPECT_EQ(video[n].sub_kind == 1, n % 15 == 0) << n;
  }
  video_test::write_file(file, stream_of(video));
  auto frames = video_test::probe_frames(file);
  ASSERT_EQ(frames.size(), video.size());
  EXPECT_EQ(frames[0].width, 320);
  EXPECT_EQ(frames[0].height, 240);
  EXPECT_TRUE(logs.contains("[orbalune-streamer] Starting display 1: 320x240 at 30 Hz"));
  EXPECT_TRUE(logs.contains("[orbalune-streamer] First H.264 frame ready for display 1: "));
  EXPECT_TRUE(logs.contains("[orbalune-streamer] Display frame capture active: 320x240 (bytes_per_row: 1280, "));
  // Without a separate cursor one thread captures and sends.
  std::lock_guard lock(sink.mutex);
  for (const auto& id : sink.senders) EXPECT_EQ(id, sink.senders.front());
  for (const auto& p : sink.packets) EXPECT_EQ(p.kind, media_transport::kKindScreenVideo);
}

TEST_F(StreamerTest, SevenTransitionalCapturesAreSkippedWithoutReCreation) {
  auto video = stream_with_transition(7);
  ASSERT_GE(video.size(), 5u);
  EXPECT_TRUE(logs.contains("Deferring transitional display size 256x128; requested 320x240"));
  EXPECT_FALSE(logs.contains("Accepting stable fallback"));
  EXPECT_FALSE(logs.contains("Recreating H264"));
  EXPECT_EQ(video[3].sequence, 3u);
  EXPECT_EQ(video[3].sub_kind, 0);  // the stream went on without a new keyframe
  for (const auto& f : video_test::probe_frames(file)) EXPECT_EQ(f.width, 320);
}

TEST_F(StreamerTest, AnEighthIdenticalCaptureIsAdoptedWithAKeyframe) {
  auto video = stream_with_transition(8);
  ASSERT_GE(video.size(), 5u);
  EXPECT_TRUE(logs.contains("[orbalune-streamer] Accepting stable fallback display size 256x128"));
  EXPECT_TRUE(logs.contains("[orbalune-streamer] Recreating H264 hardware encoder for dimension change: 320x240 -> 256x128"));
  // Frame 3 is the adopted size, and a keyframe though 3 is not a multiple of 15; frame 4 is
  // back at the requested size, again after a re-creation.
  EXPECT_EQ(video[3].sub_kind, 1);
  EXPECT_EQ(video[4].sub_kind, 1);
  auto frames = video_test::probe_frames(file);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[3].width, 256);
  EXPECT_EQ(frames[3].height, 128);
  EXPECT_EQ(frames[4].width, 320);
}

TEST_F(StreamerTest, TinyCapturesWaitForTheDisplayWithoutSettlingMessages) {
  auto sizes = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) sizes.push_back({1, 240});
  platform::sim_set("captureSizes", sizes);
  VideoStreamer streamer;
  streamer.start(1, 320, 240, 30, sink.sink());
  ASSERT_TRUE(sink.wait_video(1));
  streamer.stop();
  EXPECT_TRUE(logs.contains("[orbalune-streamer] Waiting for display 1 to settle (temporary 1x240 surface)"));
  EXPECT_FALSE(logs.contains("Deferring"));
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Waiting for display") != std::string::npos; }), 1);
}

TEST_F(StreamerTest, ThePlaceholderDisplaySendsNothing) {
  VideoStreamer streamer;
  streamer.start(999, 320, 240, 60, sink.sink());
  ASSERT_TRUE(logs.wait_contains("returned NULL; retaining the client's last real frame"));
  streamer.stop();
  EXPECT_TRUE(sink.video().empty());
}

TEST_F(StreamerTest, WithASeparateCursorAnOutputThreadSendsFramesAndTheCursorTravelsBeside) {
  platform::sim_set("cursor", {{"x", 160}, {"y", 120}});
  VideoStreamer streamer;
  streamer.set_separate_cursor(true);
  streamer.start(1, 320, 240, 30, sink.sink());
  ASSERT_TRUE(sink.wait_video(3));
  streamer.stop();
  std::lock_guard lock(sink.mutex);
  std::set<std::thread::id> video_senders, cursor_senders;
  bool picture = false, position = false;
  for (std::size_t i = 0; i < sink.packets.size(); ++i) {
    if (sink.packets[i].kind == media_transport::kKindScreenVideo) video_senders.insert(sink.senders[i]);
    if (sink.packets[i].kind == media_transport::kKindCursor) {
      cursor_senders.insert(sink.senders[i]);
      picture = picture || sink.packets[i].sub_kind == 2;
      position = position || sink.packets[i].sub_kind == 0;
    }
  }
  EXPECT_EQ(video_senders.size(), 1u);
  EXPECT_EQ(cursor_senders.size(), 1u);
  EXPECT_NE(*video_senders.begin(), *cursor_senders.begin());
  EXPECT_TRUE(picture);
  EXPECT_TRUE(position);
}

}  // namespace
