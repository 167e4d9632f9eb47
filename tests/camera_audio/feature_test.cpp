// The microphone and speaker bridge as a feature behind the real dispatcher: it finds the camera
// feature's camera when both attach, answers as before without one, and when its hold goes it
// ends its microphone worker and lets go of the camera; with the camera's hold, no thread is left.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "camera_audio/camera_audio.h"
#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "media_transport/media_transport.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "virtual_camera/camera.h"

namespace {

using nlohmann::json;
using fixtures::eventually;

constexpr const char* kPhone = "phone-token";

class CountingDriver final : public camera_audio::AudioDriver {
 public:
  bool available() override { return true; }
  camera_audio::AudioStatus configure(bool, bool) override { return 0; }
  camera_audio::AudioStatus publish(std::span<const std::uint8_t>) override {
    ++published;
    return 0;
  }
  std::size_t take(std::span<std::uint8_t>) override { return 0; }

  std::atomic<int> published{0};
};

std::size_t running_threads() { return static_cast<std::size_t>(fixtures::threads_named()); }

class AudioFeature : public ::testing::Test {
 protected:
  AudioFeature() {
    platform::sim_reset();
    (void)fixtures::run_context(state);  // the binary's blocking pool is there before threads are counted
    threads_before = running_threads();
  }

  void dispatch(const json& message) {
    boost::asio::io_context runtime;
    const server::RunContext ctx = fixtures::run_context(state);
    const std::string text = message.dump();  // the coroutine reads it after this line
    bool finished = false;
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, kPhone, text, false),
                          [&](std::exception_ptr e) { finished = !e; });
    runtime.run();
    ASSERT_TRUE(finished);
  }
  bool microphone(std::uint32_t session, std::uint32_t sequence) {
    auto payload = camera_audio::encode_pcm(std::vector<std::uint8_t>(480, 1), session);
    EXPECT_TRUE(payload);
    return state.features->media_packet(fixtures::run_context(state), kPhone, media_transport::kKindMicrophone,
                                        sequence, *payload, false);
  }
  json audio_error(const std::string& message) {
    return json{{"type", "camera.control"}, {"targetToken", kPhone}, {"action", "audioError"}, {"message", message}};
  }

  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  std::shared_ptr<CountingDriver> driver = std::make_shared<CountingDriver>();
  camera_audio::CameraAudioHandle audio = std::make_shared<camera_audio::CameraAudio>(
      nullptr, camera_audio::CameraAudio::Options{.driver = driver, .start_thread = {}});
  std::size_t threads_before = 0;
  server::AttachedFeatures attached;
};

TEST_F(AudioFeature, WithoutTheCameraFeatureNoDeviceIsTheCameraSource) {
  attached = fixtures::attach_features(state, {camera_audio::feature(audio)});
  EXPECT_FALSE(audio->camera());

  dispatch({{"type", "camera.audio.request"}, {"microphone", true}});
  EXPECT_EQ(pushes.take(), std::vector<json>{audio_error("Start this phone's Camera mode before enabling audio")});
  dispatch({{"type", "camera.audio.request"}, {"speaker", true}});
  EXPECT_EQ(pushes.take(), std::vector<json>{audio_error("Start this phone's Camera mode before enabling audio")});

  // Switching audio off needs no camera, as before.
  dispatch({{"type", "camera.audio.request"}, {"microphone", false}, {"speaker", false}});
  const auto off = audio->status();
  EXPECT_EQ(pushes.take(), std::vector<json>{camera_audio::audio_message(kPhone, off.session_id, false, false)});

  // An answer from a device that is not the camera source changes nothing; its microphone
  // packets are taken and dropped.
  dispatch({{"type", "camera.audio.status"}, {"sessionId", off.session_id}, {"microphone", true}});
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_EQ(audio->status(), off);
  EXPECT_TRUE(microphone(off.session_id, 1));
  EXPECT_EQ(driver->published.load(), 0);
  EXPECT_EQ(running_threads(), threads_before) << "no microphone worker for a device that is not the source";
}

TEST_F(AudioFeature, WithTheCameraFeatureItFindsTheCameraAndLendsItsHooks) {
  auto camera = std::make_shared<virtual_camera::Camera>();
  attached = fixtures::attach_features(state, {virtual_camera::feature(camera), camera_audio::feature(audio)});
  EXPECT_EQ(audio->camera(), std::static_pointer_cast<virtual_camera::CameraService>(camera));
  EXPECT_TRUE(camera->audio_available()) << "the audio's hooks reached the camera";

  dispatch({{"type", "camera.status"}, {"active", true}});
  auto sent = pushes.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["audioAvailable"], true);
  EXPECT_EQ(sent[0]["active"], true);

  dispatch({{"type", "camera.audio.request"}, {"microphone", true}});
  const auto requested = audio->status();
  EXPECT_EQ(pushes.take(), std::vector<json>{camera_audio::audio_message(kPhone, requested.session_id, true, false)});
  dispatch({{"type", "camera.audio.status"}, {"sessionId", requested.session_id}, {"microphone", true}});
  EXPECT_TRUE(audio->status().microphone_ready);
  EXPECT_TRUE(microphone(requested.session_id, 1));
  EXPECT_TRUE(eventually([&] { return driver->published.load() == 1; }));

  // The installer's flag keeps the camera from starting, through the lent hook.
  ASSERT_TRUE(audio->begin_install());
  EXPECT_TRUE(camera->audio_installing());
  audio->end_install();
}

TEST_F(AudioFeature, DroppingTheHoldsJoinsTheMicrophoneWorkerAndTheCameraThreads) {
  auto camera = std::make_shared<virtual_camera::Camera>();
  attached = fixtures::attach_features(state, {virtual_camera::feature(camera), camera_audio::feature(audio)});
  dispatch({{"type", "camera.status"}, {"active", true}});  // the camera's decoder thread
  dispatch({{"type", "camera.audio.request"}, {"microphone", true}});
  const auto session = audio->status().session_id;
  dispatch({{"type", "camera.audio.status"}, {"sessionId", session}, {"microphone", true}});
  ASSERT_TRUE(microphone(session, 1));  // the microphone worker
  ASSERT_TRUE(eventually([&] { return driver->published.load() == 1; }));
  EXPECT_GE(running_threads(), threads_before + 2);
  pushes.take();

  attached.stop();
  EXPECT_TRUE(eventually([&] { return running_threads() == threads_before; }, std::chrono::seconds(2)))
      << running_threads() << " threads, " << threads_before << " before";
  EXPECT_FALSE(audio->camera()) << "the camera is let go";
  EXPECT_FALSE(camera->audio_available()) << "and its hooks taken back";

  // The rows still answer, as a bridge that is not running: no camera source, no worker.
  dispatch({{"type", "camera.audio.request"}, {"microphone", true}});
  EXPECT_EQ(pushes.take(), std::vector<json>{audio_error("Start this phone's Camera mode before enabling audio")});
  audio->enqueue_microphone(kPhone, *camera_audio::encode_pcm(std::vector<std::uint8_t>(480, 1), session), 2);
  dispatch({{"type", "camera.status"}, {"active", true}});
  EXPECT_EQ(pushes.take().at(0)["error"], "camera_unavailable");
  EXPECT_EQ(running_threads(), threads_before) << "nothing started after the holds went";
}

}  // namespace
