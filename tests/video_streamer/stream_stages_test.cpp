// The stream thread's chain stage by stage: the capture source, the cursor, the encoder, the
// output thread and the packets, each on its own with a recording sink after it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/common.h"
#include "fixtures/stage_recorder.h"
#include "media_transport/media_transport.h"
#include "platform/sim.h"
#include "video_streamer/stream_stages.h"

namespace {

using namespace video_streamer;
using fixtures::Events;
using fixtures::Recorder;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// A picture's rows live only while it is handed on: the recorder keeps a copy.
struct KeptPicture {
  explicit KeptPicture(const CapturedPicture& p)
      : bytes(p.bgra.begin(), p.bgra.end()), size(p.width, p.height), new_size(p.new_size) {}
  std::vector<std::uint8_t> bytes;
  Size size;
  bool new_size;
};
using PictureRecorder = Recorder<CapturedPicture, KeptPicture>;
using FrameRecorder = Recorder<EncodedFrame>;

std::size_t count_lines(const fixtures::LogCapture& logs, std::string_view needle) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// A picture of its own: black BGRA rows, `stride` bytes each (0: tight).
struct Picture {
  Picture(std::uint32_t w, std::uint32_t h, bool new_size = false, std::size_t stride = 0)
      : bytes_per_row(stride ? stride : std::size_t{w} * 4), pixels(bytes_per_row * h, 0), width(w), height(h),
        new_size(new_size) {}
  CapturedPicture view() { return {pixels, width, height, bytes_per_row, 1000, new_size}; }
  std::size_t bytes_per_row;
  std::vector<std::uint8_t> pixels;
  std::uint32_t width, height;
  bool new_size;
};

class StreamStages : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::sim_set("displays", nlohmann::json::array({{{"id", 1u}, {"width", 320}, {"height", 240}}}));
    platform::sim_set("cursor", {{"x", -50}, {"y", -50}});
  }
  void TearDown() override { platform::sim_reset(); }

  fixtures::LogCapture logs;
  Events log;
};

// ---- Capture ------------------------------------------------------------------------------------

TEST_F(StreamStages, CaptureHandsOnSettledPicturesOnly) {
  auto repeat = [](int n, Size s) {
    std::vector<Size> out(static_cast<std::size_t>(n), s);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Size> captures;  // then the display's own 320 x 240
    int passes;
    std::vector<Size> handed;
    std::vector<bool> new_sizes;
    std::vector<std::pair<std::string, std::size_t>> lines;  // text, times logged
  };
  const std::vector<Case> cases = {
      {"the requested size goes on at once, described once", {}, 2, {{320, 240}, {320, 240}}, {false, false},
       {{"Display frame capture active: 320x240 (bytes_per_row: 1280, ", 1}}},
      {"seven of another size are passed over", repeat(7, {256, 128}), 8, {{320, 240}}, {false},
       {{"Deferring transitional display size 256x128; requested 320x240", 1}, {"Accepting stable fallback", 0}}},
      {"the eighth of one size is adopted, and the requested one comes back", repeat(8, {256, 128}), 9,
       {{256, 128}, {320, 240}}, {true, true},
       {{"Accepting stable fallback display size 256x128", 1}, {"Display frame capture active: 256x128", 1},
        {"Display frame capture active: 320x240", 1}}},
      {"another transitional size starts the count again",
       [&] {
         auto v = repeat(5, {256, 128});
         auto w = repeat(5, {200, 100});
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }(),
       11, {{320, 240}}, {false},
       {{"Deferring transitional display size 256x128", 1}, {"Deferring transitional display size 200x100", 1}}},
      {"a tiny surface waits, said once until a larger one comes", repeat(3, {1, 240}), 4, {{320, 240}}, {false},
       {{"Waiting for display 1 to settle (temporary 1x240 surface)", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim_reset();
    platform::sim_set("displays", nlohmann::json::array({{{"id", 1u}, {"width", 320}, {"height", 240}}}));
    auto sizes = nlohmann::json::array();
    for (auto [w, h] : c.captures) sizes.push_back({w, h});
    platform::sim_set("captureSizes", sizes);
    fixtures::LogCapture here;
    Events events;
    PictureRecorder sink("sink", events);
    CaptureSource capture(1, 320, 240);
    capture.add_sink(sink);
    ASSERT_TRUE(capture.open_sinks());
    for (int i = 0; i < c.passes; ++i) EXPECT_TRUE(capture.pass());
    capture.close_sinks();
    ASSERT_EQ(sink.items.size(), c.handed.size());
    for (std::size_t i = 0; i < c.handed.size(); ++i) {
      EXPECT_EQ(sink.items[i].size, c.handed[i]) << i;
      EXPECT_EQ(sink.items[i].new_size, c.new_sizes[i]) << i;
      EXPECT_EQ(sink.items[i].bytes.size(), std::size_t{c.handed[i].first} * 4 * c.handed[i].second) << i;
    }
    for (const auto& [text, times] : c.lines) EXPECT_EQ(count_lines(here, text), times) << text;
  }
}

TEST_F(StreamStages, CaptureWithoutAPictureHandsOnNothing) {
  platform::sim_fail("cg.display_create_image", "gone");
  PictureRecorder sink("sink", log);
  CaptureSource capture(1, 320, 240);
  capture.add_sink(sink);
  ASSERT_TRUE(capture.open_sinks());
  EXPECT_TRUE(capture.pass());
  EXPECT_TRUE(capture.pass());
  EXPECT_TRUE(sink.items.empty());
  capture.close_sinks();
}

TEST_F(StreamStages, TheCaptureRunOpensFeedsAndClosesTheChain) {
  struct Case {
    const char* what;
    bool running;
    bool opens;
    bool takes;
    bool result;
    Events log;
  };
  const std::vector<Case> cases = {
      {"a stream already ended opens and closes", false, true, true, true, {"open sink", "close sink"}},
      {"a chain that cannot open ends the stream", true, false, true, false, {"open sink"}},
      {"a refused picture ends the stream and closes the chain", true, true, false, false,
       {"open sink", "push sink", "close sink"}},
  };
  for (const auto& c : cases) {
    Events events;
    PictureRecorder sink("sink", events);
    sink.open_ok = c.opens;
    sink.push_ok = c.takes;
    CaptureSource capture(1, 320, 240);
    capture.add_sink(sink);
    const std::atomic<bool> running{c.running};
    EXPECT_EQ(capture.run(running, std::chrono::microseconds(1000)), c.result) << c.what;
    EXPECT_EQ(events, c.log) << c.what;
  }
}

// ---- Cursor -------------------------------------------------------------------------------------

TEST_F(StreamStages, TheCursorIsDrawnWhereThePointerIsOnTheDisplay) {
  struct Case {
    const char* what;
    nlohmann::json pointer;
    std::vector<bool> new_sizes;  // one picture each
    bool drawn;
    std::size_t described;
  };
  const std::vector<Case> cases = {
      {"on the display: drawn, described once", {{"x", 100}, {"y", 100}}, {false, false}, true, 1},
      {"a new size is described again", {{"x", 100}, {"y", 100}}, {false, true, false}, true, 2},
      {"off the display: nothing drawn or said", {{"x", -50}, {"y", -50}}, {false, true}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim_set("cursor", c.pointer);
    fixtures::LogCapture here;
    Events events;
    PictureRecorder sink("encoder", events);
    CursorStage cursor(1, std::make_shared<CursorCache>());
    cursor.add_sink(sink);
    ASSERT_TRUE(cursor.open());
    for (bool new_size : c.new_sizes) {
      Picture picture(160, 120, new_size);
      EXPECT_TRUE(cursor.push(picture.view()));
    }
    cursor.close();
    ASSERT_EQ(sink.items.size(), c.new_sizes.size());
    for (const auto& kept : sink.items) {
      const bool touched = std::any_of(kept.bytes.begin(), kept.bytes.end(), [](std::uint8_t b) { return b != 0; });
      EXPECT_EQ(touched, c.drawn);
    }
    EXPECT_EQ(count_lines(here, "[orbalune-streamer] Mouse cursor active on display 1 at ("), c.described);
    EXPECT_EQ(events.front(), "open encoder");
    EXPECT_EQ(events.back(), "close encoder");
  }
}

// ---- Encoder ------------------------------------------------------------------------------------

TEST_F(StreamStages, TheEncoderOpensWithItsEncoderOrNotAtAll) {
  const EncodeStage::MakeEncoder refuses = [](std::uint32_t, std::uint32_t, std::uint32_t, std::shared_ptr<FrameQueue>)
      -> support::Result<std::unique_ptr<H264Encoder>> { return support::fail("VTCompressionSessionCreate failed"); };
  struct Case {
    const char* what;
    EncodeStage::MakeEncoder make;
    bool sink_opens;
    bool opened;
    Events log;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"an encoder and an open sink", {}, true, true, {"open packets", "close packets"}, nullptr},
      {"no encoder: its sinks are not opened", refuses, true, false, {},
       "[orbalune-streamer] Failed to initialize hardware H264 encoder: VTCompressionSessionCreate failed"},
      {"a sink that cannot open", {}, false, false, {"open packets"}, nullptr},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture here;
    Events events;
    FrameRecorder sink("packets", events);
    sink.open_ok = c.sink_opens;
    EncodeStage encode(64, 64, 30, c.make);
    encode.add_sink(sink);
    EXPECT_EQ(encode.open(), c.opened) << c.what;
    if (c.opened) encode.close();
    EXPECT_EQ(events, c.log) << c.what;
    if (c.line) { EXPECT_TRUE(here.contains(c.line)) << c.what; }
  }
}

TEST_F(StreamStages, TheEncoderNumbersFramesAndForcesKeyframes) {
  struct Step {
    Size size;
    std::size_t stride;  // 0: tight rows
    bool went_on;
    std::optional<std::pair<std::uint32_t, bool>> frame;  // number, keyframe
  };
  struct Case {
    const char* what;
    bool sink_takes;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  std::vector<Step> fifteen;
  fifteen.push_back({{64, 64}, 0, true, std::pair{0u, true}});
  for (std::uint32_t n = 1; n < 15; ++n) fifteen.push_back({{64, 64}, 0, true, std::pair{n, false}});
  fifteen.push_back({{64, 64}, 0, true, std::pair{15u, true}});
  const std::vector<Case> cases = {
      {"frame 0 and every rate / 2 are keyframes", true, fifteen, {}},
      {"a new size re-creates the encoder and forces a keyframe", true,
       {{{64, 64}, 0, true, std::pair{0u, true}},
        {{64, 64}, 0, true, std::pair{1u, false}},
        {{96, 64}, 0, true, std::pair{2u, true}},
        {{96, 64}, 0, true, std::pair{3u, false}}},
       {"[orbalune-streamer] Recreating H264 hardware encoder for dimension change: 64x64 -> 96x64"}},
      {"a picture that cannot be encoded is lost, the chain goes on", true,
       {{{64, 64}, 4, true, std::nullopt}, {{64, 64}, 0, true, std::pair{0u, true}}},
       {"[orbalune-streamer] Encode error: Captured BGRA frame has invalid row layout"}},
      {"a refused frame stops the chain", false, {{{64, 64}, 0, false, std::pair{0u, true}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::LogCapture here;
    Events events;
    FrameRecorder sink("packets", events);
    sink.push_ok = c.sink_takes;
    EncodeStage encode(64, 64, 30);
    encode.add_sink(sink);
    ASSERT_TRUE(encode.open());
    std::vector<std::pair<std::uint32_t, bool>> expected;
    for (const auto& step : c.steps) {
      Picture picture(step.size.first, step.size.second, false, step.stride);
      EXPECT_EQ(encode.push(picture.view()), step.went_on);
      if (step.frame) expected.push_back(*step.frame);
    }
    encode.close();
    std::vector<std::pair<std::uint32_t, bool>> got;
    for (const auto& f : sink.items) got.emplace_back(f.frame_number, f.keyframe);
    EXPECT_EQ(got, expected);
    for (const auto& f : sink.items) EXPECT_EQ(f.capture_time, 1000u);
    for (const auto& line : c.lines) EXPECT_TRUE(here.contains(line)) << line;
  }
}

// ---- Output thread ------------------------------------------------------------------------------

// A sink that notes the name of the thread each frame reached it on.
struct ThreadNotes final : support::Sink<EncodedFrame> {
  bool open() override { return open_ok; }
  bool push(const EncodedFrame& frame) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    seen.emplace_back(frame.frame_number, name);
    return push_ok;
  }
  void close() override { closed = true; }
  std::vector<std::pair<std::uint32_t, std::string>> taken() {
    std::lock_guard lock(mutex);
    return seen;
  }
  bool open_ok = true;
  bool push_ok = true;
  bool closed = false;
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> seen;
};

TEST_F(StreamStages, TheOutputThreadDeliversEveryFrameBeforeItIsJoined) {
  ThreadNotes notes;
  OutputStage output;
  output.add_sink(notes);
  ASSERT_TRUE(output.open());
  for (std::uint32_t n = 0; n < 5; ++n) EXPECT_TRUE(output.push(EncodedFrame{{0, 0, 0, 1, 0x65}, 0, n, n == 0}));
  output.close();  // what is queued still goes out
  EXPECT_TRUE(notes.closed);
  const auto seen = notes.taken();
  ASSERT_EQ(seen.size(), 5u);
  for (std::uint32_t n = 0; n < 5; ++n) {
    EXPECT_EQ(seen[n].first, n);
    EXPECT_EQ(seen[n].second, "orbalune-screen");  // "orbalune-screen-output", cut to 15 characters
  }
}

TEST_F(StreamStages, TheOutputThreadStopsTheChainOnceItsSinkRefuses) {
  {
    ThreadNotes notes;
    notes.open_ok = false;
    OutputStage output;
    output.add_sink(notes);
    EXPECT_FALSE(output.open()) << "no thread without its sinks";
    EXPECT_FALSE(notes.closed);
  }
  ThreadNotes notes;
  notes.push_ok = false;
  OutputStage output;
  output.add_sink(notes);
  ASSERT_TRUE(output.open());
  EXPECT_TRUE(output.push(EncodedFrame{{0, 0, 0, 1, 0x65}, 0, 0, true}));
  ASSERT_TRUE(fixtures::eventually([&] { return !notes.taken().empty(); }));
  EXPECT_TRUE(fixtures::eventually([&] { return !output.push(EncodedFrame{}); }));
  output.close();
  EXPECT_EQ(notes.taken().size(), 1u);
  EXPECT_TRUE(notes.closed);
}

// ---- Packets ------------------------------------------------------------------------------------

TEST_F(StreamStages, PacketsGoToTheDeviceAndTheFirstOfEachOpeningIsDescribed) {
  std::vector<media_transport::MediaPacket> sent;
  auto sink = std::make_shared<const std::function<void(std::vector<std::uint8_t>)>>(
      [&](std::vector<std::uint8_t> bytes) {
        auto packet = media_transport::MediaPacket::decode(bytes);
        ASSERT_TRUE(packet);
        sent.push_back(*packet);
      });
  PacketStage packets(7, sink);
  const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65};
  for (int opening = 1; opening <= 2; ++opening) {
    ASSERT_TRUE(packets.open());
    EXPECT_TRUE(packets.push(EncodedFrame{idr, 5, 0, true}));
    EXPECT_TRUE(packets.push(EncodedFrame{{0, 0, 0, 1, 0x41}, 6, 1, false}));
    packets.close();
    EXPECT_EQ(count_lines(logs, "[orbalune-streamer] First H.264 frame ready for display 7: 10 bytes, keyframe=true, nals=[7, 5]"),
              static_cast<std::size_t>(opening));
  }
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].kind, media_transport::kKindScreenVideo);
  EXPECT_EQ(sent[0].sub_kind, 1);
  EXPECT_EQ(sent[1].sub_kind, 0);
  EXPECT_EQ(sent[1].sequence, 1u);
  EXPECT_EQ(count_lines(logs, "First H.264 frame ready"), 2u);
  PacketStage nowhere(7, nullptr);
  ASSERT_TRUE(nowhere.open());
  EXPECT_TRUE(nowhere.push(EncodedFrame{idr, 5, 0, true})) << "no sink: the frame is gone, the chain goes on";
}

}  // namespace
