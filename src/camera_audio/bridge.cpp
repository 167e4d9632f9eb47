#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

#include "camera_audio/camera_audio.h"
#include "media_transport/media_transport.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/random.h"
#include "support/thread.h"
#include "support/utf8.h"

namespace camera_audio {
namespace {

constexpr std::string_view kTag = "[camera-audio]";

std::string unavailable(AudioStatus status) {
  return "Orbalune Audio is unavailable (" + std::to_string(status) + "). Enable audio setup and try again.";
}

std::uint32_t fresh_session_id() {
  std::uint32_t id = 0;
  auto bytes = support::random_bytes(4);
  for (auto b : bytes) id = (id << 8) | b;
  return id == 0 ? 1 : id;
}

}  // namespace

std::string cut_code_points(std::string_view text, std::size_t limit) {
  const std::u32string points = support::decode_utf8_lossy(text);
  std::string out;
  for (std::size_t i = 0; i < points.size() && i < limit; ++i) support::append_utf8(out, points[i]);
  return out;
}

nlohmann::ordered_json to_json(const CameraAudioStatus& s) {
  nlohmann::ordered_json j;
  j["available"] = s.available;
  j["sessionId"] = s.session_id;
  j["microphone"] = s.microphone;
  j["speaker"] = s.speaker;
  j["microphoneReady"] = s.microphone_ready;
  j["speakerReady"] = s.speaker_ready;
  j["microphonePackets"] = s.microphone_packets;
  j["speakerPackets"] = s.speaker_packets;
  j["lastError"] = s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::json audio_message(std::string_view token, std::uint32_t session_id, bool microphone, bool speaker) {
  return nlohmann::json{{"type", "camera.control"},
                        {"targetToken", std::string(token)},
                        {"action", "audio"},
                        {"sessionId", session_id},
                        {"microphone", microphone},
                        {"speaker", speaker}};
}

// The timer of one request; a newer request cancels it.
struct CameraAudio::Watchdog {
  explicit Watchdog(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
};

CameraAudio::CameraAudio(virtual_camera::CameraServiceHandle camera, Options options)
    : camera_(std::move(camera)), options_(std::move(options)), driver_(options_.driver) {
  if (!driver_) driver_ = std::make_shared<DriverClient>();
  if (!options_.start_thread) {
    options_.start_thread = [](std::function<void()> body) -> std::optional<std::thread> {
      try {
        return std::thread(std::move(body));
      } catch (const std::system_error&) {
        return std::nullopt;
      }
    };
  }
}

CameraAudio::~CameraAudio() {
  join_microphone_worker();
  end_run();
}

virtual_camera::CameraServiceHandle CameraAudio::camera() const {
  std::lock_guard lock(camera_mutex_);
  return camera_;
}

void CameraAudio::set_camera(virtual_camera::CameraServiceHandle camera) {
  std::lock_guard lock(camera_mutex_);
  camera_ = std::move(camera);
}

bool CameraAudio::is_camera_source(std::string_view token) const {
  auto camera = this->camera();
  return camera && camera->is_source(token);
}

// ---- The session ------------------------------------------------------------------------------

support::Status CameraAudio::configure(std::string_view token, bool microphone, bool speaker) {
  const bool requested = microphone || speaker;
  if (requested && installing()) return support::fail("Wait for audio setup to finish before starting microphone or speaker");
  std::unique_lock lock(session_mutex_);
  if (session_.owner && *session_.owner != token)
    return support::fail("Stop the active audio session before selecting another device");
  if (requested) {
    // The device lookup needs none of the client's state, so it may run without the lock;
    // doing it under the lock keeps the session's view consistent and costs one lookup.
    if (!driver_->available()) return support::fail("Complete Orbalune Audio setup before enabling microphone or speaker");
  }
  // Nothing is on until the device confirms.
  if (const AudioStatus status = driver_->configure(false, false); status != 0)
    return support::fail(unavailable(status));
  session_.owner = requested ? std::optional<std::string>(std::string(token)) : std::nullopt;
  session_.last_sequence.reset();
  session_.session_id = fresh_session_id();
  session_.microphone = microphone;
  session_.speaker = speaker;
  session_.microphone_ready = false;
  session_.speaker_ready = false;
  session_.last_error.reset();
  lock.unlock();
  speaker_signal_.notify_all();
  return {};
}

void CameraAudio::acknowledge(std::string_view token, std::uint32_t session_id, bool microphone_ready, bool speaker_ready,
                              std::optional<std::string> error) {
  {
    std::lock_guard lock(session_mutex_);
    if (!session_.owner || *session_.owner != token || session_.session_id != session_id) return;
    session_.microphone_ready = microphone_ready && session_.microphone;
    session_.microphone = session_.microphone_ready;
    session_.speaker_ready = speaker_ready && session_.speaker;
    session_.speaker = session_.speaker_ready;
    if (const AudioStatus status = driver_->configure(session_.microphone_ready, session_.speaker_ready); status != 0) {
      session_.microphone = session_.speaker = session_.microphone_ready = session_.speaker_ready = false;
      session_.last_error = unavailable(status);
    } else if (error) {
      session_.last_error = cut_code_points(*error, kLastErrorLimit);
    } else {
      session_.last_error.reset();
    }
  }
  speaker_signal_.notify_all();
}

void CameraAudio::stop(std::string_view token) {
  {
    std::lock_guard lock(session_mutex_);
    if (!session_.owner || *session_.owner != token) return;
    (void)driver_->configure(false, false);
    session_ = Session{};
  }
  speaker_signal_.notify_all();
}

CameraAudioStatus CameraAudio::status() {
  CameraAudioStatus s;
  {
    std::lock_guard lock(session_mutex_);
    s.session_id = session_.session_id;
    s.microphone = session_.microphone;
    s.speaker = session_.speaker;
    s.microphone_ready = session_.microphone_ready;
    s.speaker_ready = session_.speaker_ready;
    s.microphone_packets = session_.microphone_packets;
    s.speaker_packets = session_.speaker_packets;
    s.last_error = session_.last_error;
  }
  s.available = driver_->available();
  return s;
}

// ---- Microphone -------------------------------------------------------------------------------

void CameraAudio::enqueue_microphone(std::string_view token, std::span<const std::uint8_t> payload,
                                     std::uint32_t sequence) {
  if (!pcm_well_formed(payload)) return;
  std::unique_lock lock(queue_mutex_);
  if (worker_stop_) return;
  if (!worker_tried_) {
    worker_tried_ = true;
    worker_ = options_.start_thread([this] {
      support::set_current_thread_name("orbalune-microphone");
      microphone_loop();
    });
    worker_running_ = worker_.has_value();
    if (!worker_running_)
      support::log_line(kTag, "Microphone worker could not start; microphone audio is dropped");
  }
  if (!worker_running_ || queue_.size() >= kMicrophoneQueueSize) return;
  queue_.push_back(MicrophoneEntry{std::string(token), std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                   sequence, support::steady_now()});
  lock.unlock();
  queue_signal_.notify_one();
}

support::Status CameraAudio::publish_microphone(std::string_view token, std::span<const std::uint8_t> payload,
                                                std::uint32_t sequence) {
  if (payload.size() < kMinPayloadSize || payload.size() > kMaxPayloadSize)
    return support::fail("Invalid audio packet length");
  if (!pcm_well_formed(payload)) return support::fail("Unsupported audio format");
  std::lock_guard lock(session_mutex_);
  if (!session_.owner || *session_.owner != token || !session_.microphone_ready ||
      pcm_session_id(payload) != session_.session_id)
    return support::fail("Microphone session is inactive");
  if (session_.last_sequence && static_cast<std::int32_t>(sequence - *session_.last_sequence) <= 0) return {};
  session_.last_sequence = sequence;
  const AudioStatus status = driver_->publish(payload.subspan(kPcmHeaderSize));
  if (status != 0)
    return support::fail("Microphone audio could not reach Orbalune Audio (" + std::to_string(status) + ")");
  ++session_.microphone_packets;
  return {};
}

void CameraAudio::microphone_loop() {
  for (;;) {
    MicrophoneEntry entry;
    {
      std::unique_lock lock(queue_mutex_);
      queue_signal_.wait(lock, [&] { return worker_stop_ || !queue_.empty(); });
      if (worker_stop_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    if (support::steady_now() - entry.enqueued > kMicrophoneMaxAge) continue;
    auto published = publish_microphone(entry.token, entry.payload, entry.sequence);
    if (published) continue;
    std::lock_guard lock(session_mutex_);
    if (session_.owner && *session_.owner == entry.token && pcm_session_id(entry.payload) == session_.session_id)
      session_.last_error = published.error();
  }
}

void CameraAudio::join_microphone_worker() {
  std::optional<std::thread> worker;
  {
    std::lock_guard lock(queue_mutex_);
    worker_stop_ = true;
    queue_.clear();
    worker = std::move(worker_);
    worker_.reset();
  }
  queue_signal_.notify_all();
  if (worker && worker->joinable()) worker->join();
}

void CameraAudio::allow_microphone_worker() {
  std::lock_guard lock(queue_mutex_);
  if (worker_ || !worker_stop_) return;
  worker_stop_ = false;
  worker_tried_ = false;
  worker_running_ = false;
}

// ---- Speaker ----------------------------------------------------------------------------------

bool CameraAudio::wait_for_speaker() {
  std::unique_lock lock(session_mutex_);
  if (session_.speaker_ready) return true;
  speaker_signal_.wait_for(lock, kSpeakerWait);
  return session_.speaker_ready;
}

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> CameraAudio::take_speaker() {
  std::lock_guard lock(session_mutex_);
  if (!session_.speaker_ready || !session_.owner) return std::nullopt;
  std::array<std::uint8_t, kMaxSampleBytes> buffer;
  const std::size_t n = driver_->take(buffer);
  if (n < 1 || n > kMaxSampleBytes) return std::nullopt;
  auto payload = encode_pcm(std::span(buffer.data(), n), session_.session_id);
  if (!payload) return std::nullopt;
  ++session_.speaker_packets;
  return std::pair(*session_.owner, std::move(*payload));
}

void CameraAudio::wake_speaker() {
  // Taking the lock orders the wake after a waiter's check of its flags.
  { std::lock_guard lock(session_mutex_); }
  speaker_signal_.notify_all();
}

void CameraAudio::speaker_worker(const server::CompanionState& state, const std::atomic<bool>& run) {
  std::uint32_t sequence = 0;
  while (run.load()) {
    if (!wait_for_speaker()) continue;
    std::this_thread::sleep_for(kSpeakerPace);
    auto taken = take_speaker();
    if (!taken) continue;
    if (!is_camera_source(taken->first)) {
      stop(taken->first);
      continue;
    }
    ++sequence;  // 1 for the first packet, wrapping at 32 bits
    auto packet = media_transport::MediaPacket::speaker(sequence, media_transport::now_micros(), std::move(taken->second));
    state.broadcast_binary_to(taken->first, media_transport::MediaPacket::encode(packet));
  }
}

// ---- Requests ---------------------------------------------------------------------------------

support::Result<CameraAudioStatus> CameraAudio::configure_for_token(const server::CompanionState& state,
                                                                    std::string_view token, bool microphone,
                                                                    bool speaker) {
  const bool requested = microphone || speaker;
  if (requested) {
    auto camera = this->camera();
    if (!camera || !camera->is_source(token) || !camera->source_active())
      return support::fail("Start this phone's Camera mode before enabling audio");
  }
  if (auto configured = configure(token, microphone, speaker); !configured) return support::fail(configured.error());
  CameraAudioStatus now = status();
  server::broadcast(state, audio_message(token, now.session_id, microphone, speaker));
  if (requested) arm_watchdog(state, std::string(token), now.session_id);
  return now;
}

void CameraAudio::arm_watchdog(const server::CompanionState& state, std::string token, std::uint32_t session_id) {
  std::lock_guard lock(run_mutex_);
  if (watchdog_) watchdog_->timer.cancel();
  watchdog_.reset();
  if (!executor_) return;  // no run: no device can answer either
  auto dog = std::make_shared<Watchdog>(*executor_);
  dog->timer.expires_after(options_.acknowledge_timeout);
  std::weak_ptr<bool> alive = alive_;
  dog->timer.async_wait([this, alive, state, token = std::move(token),
                         session_id](const boost::system::error_code& ec) {
    if (ec) return;
    auto guard = alive.lock();
    if (!guard) return;
    const CameraAudioStatus now = status();
    if (now.session_id != session_id || now.microphone_ready || now.speaker_ready) return;
    acknowledge(token, session_id, false, false, std::string(kNotStarted));
    server::broadcast(state, audio_message(token, session_id, false, false));
  });
  watchdog_ = std::move(dog);
}

void CameraAudio::begin_run(boost::asio::any_io_executor executor) {
  std::lock_guard lock(run_mutex_);
  executor_ = std::move(executor);
}

void CameraAudio::end_run() {
  std::lock_guard lock(run_mutex_);
  if (watchdog_) watchdog_->timer.cancel();
  watchdog_.reset();
  executor_.reset();
}

// ---- The desktop shell ------------------------------------------------------------------------

support::Result<CameraAudioStatus> configure_camera_audio(const server::PairingAdmin& admin, CameraAudio& audio,
                                                          std::string_view device_id, bool microphone, bool speaker) {
  std::string token;
  {
    auto model = admin.state.lock_model();
    auto found = std::find_if(model->devices_by_token.begin(), model->devices_by_token.end(), [&](const auto& entry) {
      return entry.second.id == device_id && (entry.second.platform == "android" || entry.second.platform == "ios");
    });
    if (found == model->devices_by_token.end()) return support::fail("Choose a connected phone or tablet");
    if (!model->connection_counts.contains(found->first)) return support::fail("Connect the phone before enabling audio");
    token = found->first;
  }
  return audio.configure_for_token(admin.state, token, microphone, speaker);
}

void lend_hooks(virtual_camera::CameraService& camera, const CameraAudioHandle& audio) {
  std::weak_ptr<CameraAudio> weak = audio;
  camera.set_audio_hooks(virtual_camera::CameraAudioHooks{
      [weak] {
        auto a = weak.lock();
        return a && a->driver().available();
      },
      [weak] {
        auto a = weak.lock();
        return a && a->installing();
      },
      [weak](std::string_view token) {
        if (auto a = weak.lock()) a->stop(token);
      }});
}

}  // namespace camera_audio
