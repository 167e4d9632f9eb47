#include "camera_audio/camera_audio.h"
#include "media_transport/media_transport.h"
#include "support/json.h"
#include "support/log.h"
#include "support/thread.h"
#include "server/run_context.h"

namespace camera_audio {
namespace {

using support::json;

bool true_member(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

// The speaker worker of one run: its thread ends when the run does.
class SpeakerRun {
 public:
  SpeakerRun(CameraAudioHandle audio, server::CompanionState state) : audio_(std::move(audio)) {
    run_.store(true);
    thread_ = std::thread([this, state = std::move(state)] {
      support::set_current_thread_name("orbalune-speaker");
      audio_->speaker_worker(state, run_);
    });
  }
  SpeakerRun(const SpeakerRun&) = delete;
  SpeakerRun& operator=(const SpeakerRun&) = delete;
  ~SpeakerRun() {
    run_.store(false);
    audio_->wake_speaker();
    if (thread_.joinable()) thread_.join();
    audio_->end_run();
  }

 private:
  CameraAudioHandle audio_;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

// What the feature's attach hands back. The camera found in the registry is the audio's camera
// and holds its hooks until this goes; then the audio has the camera it had before (none, unless
// a test handed it one) and its microphone worker is ended and joined.
class AudioWorkers {
 public:
  AudioWorkers(CameraAudioHandle audio, virtual_camera::CameraServiceHandle found)
      : audio_(std::move(audio)), found_(std::move(found)), before_(audio_->camera()) {
    audio_->allow_microphone_worker();
    if (!found_) return;
    audio_->set_camera(found_);
    lend_hooks(*found_, audio_);
  }
  AudioWorkers(const AudioWorkers&) = delete;
  AudioWorkers& operator=(const AudioWorkers&) = delete;
  ~AudioWorkers() {
    if (found_) {
      found_->set_audio_hooks({});
      audio_->set_camera(before_);
    }
    audio_->join_microphone_worker();
  }

 private:
  CameraAudioHandle audio_;
  virtual_camera::CameraServiceHandle found_;
  virtual_camera::CameraServiceHandle before_;
};

class AudioFeature final : public server::Feature {
 public:
  explicit AudioFeature(CameraAudioHandle audio)
      : audio_(audio ? std::move(audio) : std::make_shared<CameraAudio>(nullptr)) {}

  std::string_view name() const override { return "camera-audio"; }

  // The desktop window's audio commands reach the bridge here.
  void provide(server::ServiceRegistry& services) override { services.provide<CameraAudio>(audio_); }

  support::Result<server::RunHold> attach(server::CompanionState& state) override {
    auto camera = state.features ? state.features->services().find<virtual_camera::CameraService>() : nullptr;
    return server::RunHold(std::make_shared<AudioWorkers>(audio_, std::move(camera)));
  }

  void register_rows(server::RowTable& rows) override {
    rows["camera.audio.request"] = [audio = audio_](const server::RunContext& ctx, std::string_view token,
                                                    const json& message, bool) -> boost::asio::awaitable<void> {
      auto configured =
          audio->configure_for_token(ctx.state, token, true_member(message, "microphone"), true_member(message, "speaker"));
      if (!configured)
        server::broadcast(ctx.state, json{{"type", "camera.control"},
                                          {"targetToken", std::string(token)},
                                          {"action", "audioError"},
                                          {"message", configured.error()}});
      co_return;
    };
    rows["camera.audio.status"] = [audio = audio_](const server::RunContext&, std::string_view token,
                                                   const json& message, bool) -> boost::asio::awaitable<void> {
      if (!audio->is_camera_source(token)) co_return;
      std::uint32_t session_id = 0;
      if (auto it = message.find("sessionId"); it != message.end() && it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= 0xFFFFFFFFull) session_id = static_cast<std::uint32_t>(v);
      }
      std::optional<std::string> error;
      if (auto it = message.find("error"); it != message.end() && it->is_string()) error = it->get<std::string>();
      audio->acknowledge(token, session_id, true_member(message, "microphone"), true_member(message, "speaker"),
                         std::move(error));
      co_return;
    };
  }

  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks&) override {
    audio_->begin_run(ctx.executor);
    try {
      return server::RunHold(std::make_shared<SpeakerRun>(audio_, ctx.state));
    } catch (const std::system_error& e) {
      audio_->end_run();
      return support::fail(e.what());
    }
  }

  bool on_media_packet(const server::RunContext&, std::string_view token, std::uint8_t kind, std::uint32_t sequence,
                       std::span<const std::uint8_t> payload, bool) override {
    if (kind != media_transport::kKindMicrophone) return false;
    if (audio_->is_camera_source(token))
      audio_->enqueue_microphone(token, payload, sequence);
    else
      audio_->stop(token);
    return true;
  }

 private:
  CameraAudioHandle audio_;
};

}  // namespace

std::shared_ptr<server::Feature> feature(CameraAudioHandle audio) { return std::make_shared<AudioFeature>(std::move(audio)); }

}  // namespace camera_audio
