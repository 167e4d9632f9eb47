// The camera input: the source, the intake's keyframe gate and bounded queue, the decoder
// thread's resets, keyframe requests and the hand-off of turned pictures to the frame server.
// The decoder is a scripted double so that a test can stall it or make it fail.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using virtual_camera::CameraBridge;

const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x80};
const Bytes kIdrShortCode = {0, 0, 1, 0x25, 0x88};
const Bytes kP = {0, 0, 0, 1, 0x41, 0x9A};

// Shared by every decoder the bridge makes.
struct Script {
  std::mutex mutex;
  std::vector<Bytes> seen;
  int made = 0;
  std::optional<int> fail_next;  // the status of the next decode
  std::uint32_t width = 8, height = 4;
  std::shared_ptr<fixtures::Gate> stall;  // the next decode waits here
};

class ScriptedDecoder final : public virtual_camera::H264Decoder {
 public:
  explicit ScriptedDecoder(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  int decode(std::span<const std::uint8_t> unit, virtual_camera::BgraPicture& picture) override {
    std::shared_ptr<fixtures::Gate> stall;
    {
      std::lock_guard l(s_->mutex);
      s_->seen.emplace_back(unit.begin(), unit.end());
      stall = std::exchange(s_->stall, nullptr);
    }
    if (stall) stall->arrive_and_wait();
    std::lock_guard l(s_->mutex);
    if (s_->fail_next) return *std::exchange(s_->fail_next, std::nullopt);
    picture.width = s_->width;
    picture.height = s_->height;
    picture.pixels.assign(std::size_t(s_->width) * s_->height * 4, 0x40);
    return virtual_camera::kDecodedPicture;
  }

 private:
  std::shared_ptr<Script> s_;
};

using fixtures::eventually;

class CameraInput : public ::testing::Test {
 protected:
  CameraInput() : work_(io_.get_executor()) {
    CameraBridge::Options options;
    options.make_decoder = [s = script] {
      std::lock_guard l(s->mutex);
      ++s->made;
      return std::make_unique<ScriptedDecoder>(s);
    };
    options.start_thread = start_thread;
    bridge = std::make_unique<CameraBridge>(options);
    virtual_camera::FrameServer::Options server;
    server.port = 0;
    bridge->serve(io_.get_executor(), server);
    runner_ = std::thread([this] { io_.run(); });
  }
  ~CameraInput() override {
    bridge.reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  void confirmed_source(const char* token = "phone") {
    ASSERT_TRUE(bridge->claim_source(token));
    ASSERT_TRUE(bridge->confirm_source(token));
  }
  std::size_t seen() {
    std::lock_guard l(script->mutex);
    return script->seen.size();
  }
  virtual_camera::VirtualCameraDiagnostics snapshot() { return bridge->diagnostics(); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::function<bool(std::function<void()>)> start_thread;  // default: the bridge's own thread
  fixtures::LogCapture logs;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::unique_ptr<CameraBridge> bridge;
};

TEST_F(CameraInput, OneSourceAtATime) {
  EXPECT_FALSE(bridge->source_token());
  EXPECT_TRUE(bridge->claim_source("phone"));
  const auto epoch = bridge->epoch();
  EXPECT_TRUE(bridge->claim_source("phone")) << "claiming again changes nothing";
  EXPECT_EQ(bridge->epoch(), epoch);
  EXPECT_FALSE(bridge->claim_source("tablet"));
  EXPECT_FALSE(bridge->confirm_source("tablet"));
  EXPECT_FALSE(snapshot().source_active) << "claimed but not confirmed";
  EXPECT_TRUE(bridge->confirm_source("phone"));
  EXPECT_TRUE(snapshot().source_active);
  EXPECT_TRUE(bridge->is_source("phone"));
  EXPECT_FALSE(bridge->stop_unconfirmed_source_if_epoch("phone", bridge->epoch())) << "it confirmed";
  EXPECT_FALSE(bridge->stop_source("tablet"));
  EXPECT_TRUE(bridge->stop_source("phone"));
  EXPECT_FALSE(bridge->source_token());
  EXPECT_GT(bridge->epoch(), epoch);
  EXPECT_FALSE(snapshot().source_device_id) << "only the status command fills the device id";

  // An unconfirmed claim goes with its own epoch only.
  ASSERT_TRUE(bridge->claim_source("tablet"));
  const auto claimed = bridge->epoch();
  EXPECT_FALSE(bridge->stop_unconfirmed_source_if_epoch("tablet", claimed - 1));
  EXPECT_TRUE(bridge->stop_unconfirmed_source_if_epoch("tablet", claimed));
  EXPECT_FALSE(bridge->source_token());
}

TEST_F(CameraInput, IntakeTakesOnlyTheConfirmedSourceAndWaitsForAKeyframe) {
  EXPECT_EQ(bridge->publish_source_h264("phone", kIdr), false) << "no source yet";
  ASSERT_TRUE(bridge->claim_source("phone"));
  EXPECT_EQ(bridge->publish_source_h264("phone", kIdr), false) << "not confirmed";
  ASSERT_TRUE(bridge->confirm_source("phone"));
  EXPECT_EQ(bridge->publish_source_h264("tablet", kIdr), false) << "not the source";
  EXPECT_EQ(snapshot().encoded_packets_received, 0u);

  EXPECT_EQ(bridge->publish_source_h264("phone", kP), false) << "dropped until a keyframe";
  EXPECT_EQ(bridge->publish_source_h264("phone", kIdrShortCode), true);
  EXPECT_EQ(bridge->publish_source_h264("phone", kP), true);
  EXPECT_EQ(snapshot().encoded_packets_received, 3u);
  ASSERT_TRUE(eventually([&] { return seen() == 2; }));
  EXPECT_TRUE(eventually([&] { return snapshot().frames_published == 2; }));

  auto empty = bridge->publish_source_h264("phone", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Invalid camera access unit");
  Bytes largest(virtual_camera::kMaxAccessUnitBytes, 0);
  std::copy(kIdr.begin(), kIdr.end(), largest.begin());
  EXPECT_EQ(bridge->publish_source_h264("phone", largest), true);
  largest.push_back(0);
  EXPECT_FALSE(bridge->publish_source_h264("phone", largest));
  EXPECT_EQ(snapshot().encoded_packets_received, 6u) << "refused units still count";
}

TEST_F(CameraInput, AFullQueueResetsTheInputAndAsksForAKeyframe) {
  confirmed_source();
  auto stall = std::make_shared<fixtures::Gate>();
  script->stall = stall;
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(stall->wait_for_arrival());
  const auto epoch = bridge->epoch();
  for (std::size_t i = 0; i < virtual_camera::kDecoderQueueCapacity; ++i)
    EXPECT_EQ(bridge->publish_source_h264("phone", kP), true) << i;
  EXPECT_EQ(bridge->publish_source_h264("phone", kP), false) << "the seventh waiting unit";
  EXPECT_EQ(snapshot().queue_resets, 1u);
  EXPECT_EQ(bridge->epoch(), epoch + 1);
  EXPECT_TRUE(bridge->take_recovery_request());
  EXPECT_FALSE(bridge->take_recovery_request()) << "once per request";
  EXPECT_TRUE(logs.contains("[orbalune-camera] Reference recovery: resets=1 decode=0.0ms queue=0.0ms"));
  EXPECT_EQ(bridge->publish_source_h264("phone", kP), false) << "the next unit must be a keyframe";

  stall->open();
  // The decoder thread finishes its unit and passes over the six stale ones.
  ASSERT_TRUE(eventually([&] { return snapshot().last_decode_ms > 0; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(eventually([&] { return seen() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen(), 2u) << "the six queued units of the old epoch are never decoded";
  std::lock_guard l(script->mutex);
  EXPECT_EQ(script->made, 2) << "a fresh decoder for the new epoch";
  EXPECT_EQ(snapshot().recovery_requests, 1u);
}

TEST_F(CameraInput, AUnitThatWaitedTooLongResetsInsteadOfDecoding) {
  fixtures::ScopedManualClock clock;
  confirmed_source();
  auto stall = std::make_shared<fixtures::Gate>();
  script->stall = stall;
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(stall->wait_for_arrival());
  ASSERT_EQ(bridge->publish_source_h264("phone", kP), true);
  clock->advance(101ms);
  stall->open();
  ASSERT_TRUE(eventually([&] { return snapshot().queue_resets == 1; }));
  EXPECT_EQ(seen(), 1u);
  EXPECT_TRUE(bridge->take_recovery_request());
  EXPECT_EQ(bridge->publish_source_h264("phone", kP), false) << "waiting for a keyframe again";
}

TEST_F(CameraInput, KeyframeRequestsAreSpacedBy250Milliseconds) {
  fixtures::ScopedManualClock clock;
  confirmed_source();
  auto fail_once = [&] {
    {
      std::lock_guard l(script->mutex);
      script->fail_next = -12909;
    }
    const auto failures = snapshot().decode_failures;
    ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
    ASSERT_TRUE(eventually([&] { return snapshot().decode_failures == failures + 1; }));
  };
  fail_once();
  EXPECT_EQ(snapshot().last_error, "Native camera decode failed: 0xffffcd93");
  EXPECT_TRUE(bridge->take_recovery_request());
  clock->advance(100ms);
  fail_once();
  EXPECT_FALSE(bridge->take_recovery_request()) << "100 ms after the last one";
  clock->advance(149ms);
  EXPECT_FALSE(bridge->take_recovery_request());
  clock->advance(1ms);
  EXPECT_TRUE(bridge->take_recovery_request()) << "due 250 ms after the first";
  EXPECT_EQ(snapshot().recovery_requests, 2u);

  // The next published frame clears the error.
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(eventually([&] { return snapshot().frames_published == 1; }));
  EXPECT_FALSE(snapshot().last_error);
}

TEST_F(CameraInput, ASecondWithoutVideoNeedsAKeyframeAndAFreshDecoder) {
  confirmed_source();
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(eventually([&] { return seen() == 1; }));
  std::this_thread::sleep_for(virtual_camera::kDecoderIdle + 300ms);
  EXPECT_EQ(bridge->publish_source_h264("phone", kP), false);
  EXPECT_FALSE(bridge->take_recovery_request()) << "idling asks for nothing";
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(eventually([&] { return seen() == 2; }));
  std::lock_guard l(script->mutex);
  EXPECT_EQ(script->made, 2);
}

TEST_F(CameraInput, PicturesAreTurnedAsTheSourceAsked) {
  confirmed_source();
  {
    std::lock_guard l(script->mutex);
    script->width = 1280;
    script->height = 720;
  }
  virtual_camera::CameraCaptureSettings settings;
  settings.rotation = 90;
  bridge->update_capture_settings("phone-1", settings, true);
  EXPECT_EQ(snapshot().source_rotation, 90u);
  ASSERT_EQ(bridge->publish_source_h264("phone", kIdr), true);
  ASSERT_TRUE(eventually([&] { return snapshot().frames_published == 1; }));
  const auto s = snapshot();
  EXPECT_EQ(s.last_resolution, (std::pair{720u, 1280u}));
  EXPECT_EQ(s.bytes_published, 128u + 1280u * 720u * 4u);
  EXPECT_EQ(s.source_settings.count("phone-1"), 1u);

  // A new claim starts with no rotation; settings of another device leave it alone.
  ASSERT_TRUE(bridge->stop_source("phone"));
  ASSERT_TRUE(bridge->claim_source("tablet"));
  EXPECT_EQ(snapshot().source_rotation, 0u);
  EXPECT_FALSE(snapshot().last_resolution);
  bridge->update_capture_settings("phone-1", settings, false);
  EXPECT_EQ(snapshot().source_rotation, 0u);
}


TEST(CameraInputStart, ADecoderThreadThatCannotStartLeavesTheInputUncreated) {
  int attempts = 0;
  std::vector<std::thread> started;
  CameraBridge::Options options;
  options.start_thread = [&](std::function<void()> body) {
    if (++attempts == 1) return false;
    started.emplace_back(std::move(body));
    return true;
  };
  {
    CameraBridge bridge(options);
    EXPECT_FALSE(bridge.claim_source("phone"));
    EXPECT_FALSE(bridge.source_token());
    EXPECT_TRUE(bridge.claim_source("phone")) << "the next use tries again";
    EXPECT_EQ(attempts, 2);
    // The thread this test started ends once the queue closes; it goes before the bridge.
    bridge.shut_down();
    for (auto& t : started) t.join();
  }
}

}  // namespace
