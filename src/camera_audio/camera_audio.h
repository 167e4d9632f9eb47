// camera_audio: the phone's microphone and speaker bridge, with its driver client and installer.
//
// While a phone is the camera, its microphone packets play into the virtual audio device's
// "Phone microphone" input and what applications play into "Phone speaker" goes back to it as
// speaker packets.
//
// The feature builds one CameraAudio object: the audio session (behind the session lock, which
// also guards every driver-client call that uses the client's state), the microphone queue and
// its worker, the speaker signal, the acknowledgement watchdog of the current request and the
// installer's flag. At attach it finds the camera feature's CameraService in the registry and
// lends the camera its hooks; without one, no device is the camera source.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_audio/driver.h"
#include "camera_audio/pcm.h"
#include "server/feature.h"
#include "server/state.h"
#include "support/result.h"
#include "virtual_camera/camera_service.h"

namespace camera_audio {

// The snapshot given to the desktop shell and returned by audio requests.
struct CameraAudioStatus {
  bool available = false;
  std::uint32_t session_id = 0;
  bool microphone = false;
  bool speaker = false;
  bool microphone_ready = false;
  bool speaker_ready = false;
  std::uint64_t microphone_packets = 0;
  std::uint64_t speaker_packets = 0;
  std::optional<std::string> last_error;
  bool operator==(const CameraAudioStatus&) const = default;
};
// {"available","sessionId","microphone","speaker","microphoneReady","speakerReady",
//  "microphonePackets","speakerPackets","lastError"} in this order.
nlohmann::ordered_json to_json(const CameraAudioStatus& status);

inline constexpr auto kAcknowledgeTimeout = std::chrono::seconds(15);
inline constexpr auto kMicrophoneMaxAge = std::chrono::milliseconds(60);
inline constexpr std::size_t kMicrophoneQueueSize = 3;
inline constexpr auto kSpeakerWait = std::chrono::milliseconds(250);
inline constexpr auto kSpeakerPace = std::chrono::milliseconds(10);
inline constexpr std::size_t kLastErrorLimit = 240;  // code points

inline constexpr std::string_view kNotStarted =
    "The phone did not start audio. Allow Microphone and keep Orbalune open, then try again.";

// The first `limit` code points of `text`, invalid bytes replaced: always valid UTF-8, so it
// can be written as JSON.
std::string cut_code_points(std::string_view text, std::size_t limit);

class CameraAudio {
 public:
  struct Options {
    // The driver client; the one on the simulated audio server when null.
    std::shared_ptr<AudioDriver> driver;
    // How long a request waits for the device's answer.
    std::chrono::milliseconds acknowledge_timeout = kAcknowledgeTimeout;
    // Starts the microphone worker; none when it could not start. Default: a std::thread.
    std::function<std::optional<std::thread>(std::function<void()>)> start_thread;
  };

  // `camera` may be null: then no device is the camera source until set_camera().
  CameraAudio(virtual_camera::CameraServiceHandle camera, Options options);
  explicit CameraAudio(virtual_camera::CameraServiceHandle camera) : CameraAudio(std::move(camera), Options{}) {}
  ~CameraAudio();
  CameraAudio(const CameraAudio&) = delete;
  CameraAudio& operator=(const CameraAudio&) = delete;

  // The camera this bridge asks about its source, or null.
  virtual_camera::CameraServiceHandle camera() const;
  void set_camera(virtual_camera::CameraServiceHandle camera);
  // True when the camera holds `token` as its source (false without a camera).
  bool is_camera_source(std::string_view token) const;
  AudioDriver& driver() { return *driver_; }

  // ---- The session ------------------------------------------------------------------------
  // Starts a fresh session for `token` with nothing switched on yet (or ends it when nothing
  // is requested); the refusal says why.
  support::Status configure(std::string_view token, bool microphone, bool speaker);
  // The device's answer; only from the owner with the current session id.
  void acknowledge(std::string_view token, std::uint32_t session_id, bool microphone_ready, bool speaker_ready,
                   std::optional<std::string> error);
  // Ends the session when `token` owns it; otherwise nothing.
  void stop(std::string_view token);
  CameraAudioStatus status();

  // ---- Microphone -------------------------------------------------------------------------
  // Queues a well-formed microphone payload for the worker (started on the first call); a
  // malformed payload, a full queue or a worker that could not start drops it silently.
  void enqueue_microphone(std::string_view token, std::span<const std::uint8_t> payload, std::uint32_t sequence);
  // The worker's step: checks and writes one payload into the driver.
  support::Status publish_microphone(std::string_view token, std::span<const std::uint8_t> payload,
                                     std::uint32_t sequence);
  // Ends the microphone worker (queued payloads are dropped) and waits for it; no worker starts
  // again until allow_microphone_worker().
  void join_microphone_worker();
  // After join_microphone_worker(): the next microphone payload starts a fresh worker.
  void allow_microphone_worker();

  // ---- Speaker ----------------------------------------------------------------------------
  // True at once when the speaker is ready; otherwise waits on the speaker signal (at most
  // 250 ms) and answers then.
  bool wait_for_speaker();
  // What the driver holds for the owner, as a PCM payload, with the owner's token.
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> take_speaker();
  // Wakes every waiter of the speaker signal.
  void wake_speaker();
  // The speaker worker's body: until `run` is false, forwards the driver's speaker audio to
  // the owner while it is the camera source.
  void speaker_worker(const server::CompanionState& state, const std::atomic<bool>& run);

  // ---- Requests ---------------------------------------------------------------------------
  // The request path shared by devices and the desktop shell: checks the camera source,
  // configures, tells the owner and arms the watchdog of this request.
  support::Result<CameraAudioStatus> configure_for_token(const server::CompanionState& state, std::string_view token,
                                                         bool microphone, bool speaker);

  // The run whose executor carries the watchdog timer.
  void begin_run(boost::asio::any_io_executor executor);
  void end_run();

  // ---- Installer --------------------------------------------------------------------------
  bool installing() const { return installing_.load(); }
  // One compare-and-set: true when this call took the flag.
  bool begin_install() {
    bool expected = false;
    return installing_.compare_exchange_strong(expected, true);
  }
  void end_install() { installing_.store(false); }

 private:
  struct Session {
    std::optional<std::string> owner;
    std::uint32_t session_id = 0;
    bool microphone = false;
    bool speaker = false;
    bool microphone_ready = false;
    bool speaker_ready = false;
    std::uint64_t microphone_packets = 0;
    std::uint64_t speaker_packets = 0;
    std::optional<std::string> last_error;
    std::optional<std::uint32_t> last_sequence;
  };
  struct MicrophoneEntry {
    std::string token;
    std::vector<std::uint8_t> payload;
    std::uint32_t sequence = 0;
    std::chrono::steady_clock::time_point enqueued;
  };

  void microphone_loop();
  void arm_watchdog(const server::CompanionState& state, std::string token, std::uint32_t session_id);

  mutable std::mutex camera_mutex_;
  virtual_camera::CameraServiceHandle camera_;
  Options options_;
  std::shared_ptr<AudioDriver> driver_;
  std::atomic<bool> installing_{false};

  // The session lock and the speaker signal.
  std::mutex session_mutex_;
  std::condition_variable speaker_signal_;
  Session session_;

  // The microphone queue and worker.
  std::mutex queue_mutex_;
  std::condition_variable queue_signal_;
  std::deque<MicrophoneEntry> queue_;
  bool worker_tried_ = false;
  bool worker_running_ = false;
  bool worker_stop_ = false;
  std::optional<std::thread> worker_;

  // The run's executor and the watchdog of the latest request.
  struct Watchdog;
  std::mutex run_mutex_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<Watchdog> watchdog_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

using CameraAudioHandle = std::shared_ptr<CameraAudio>;

// {"type":"camera.control","targetToken","action":"audio","sessionId","microphone","speaker"}.
nlohmann::json audio_message(std::string_view token, std::uint32_t session_id, bool microphone, bool speaker);

// The desktop shell's path: the connected phone or tablet with this paired id.
support::Result<CameraAudioStatus> configure_camera_audio(const server::PairingAdmin& admin, CameraAudio& audio,
                                                          std::string_view device_id, bool microphone, bool speaker);

// Lends the camera the audio's three hooks (availability, installer flag, stop); they hold the
// audio weakly.
void lend_hooks(virtual_camera::CameraService& camera, const CameraAudioHandle& audio);

// The bridge as a feature: the CameraAudio offered in the registry for the desktop window's
// commands, the rows "camera.audio.request" and "camera.audio.status",
// microphone packets, the camera found at attach, and the speaker worker of each run; what
// attach hands back ends the microphone worker and lets go of the camera when it goes. The
// feature builds its own CameraAudio (without a camera); a test may hand it a prepared one.
std::shared_ptr<server::Feature> feature(CameraAudioHandle audio = nullptr);

}  // namespace camera_audio

namespace camera_audio_setup {

struct InstallOptions {
  // The running executable's path; default /proc/self/exe. The error is the system's text.
  std::function<support::Result<std::filesystem::path>()> executable;
  // The pause between two checks for the device (500 ms).
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr int kDeviceChecks = 30;
inline constexpr auto kDeviceCheckPause = std::chrono::milliseconds(500);
inline constexpr std::size_t kStderrLimit = 500;  // code points
inline constexpr std::string_view kPrompt =
    "Orbalune needs to install its microphone and speaker device. Computer audio will briefly restart.";

// The POSIX shell word for `text`: single quotes, each inner quote as '\''.
std::string shell_quote(std::string_view text);

// Installs the audio driver from the application bundle with administrator rights, then waits
// for the device (up to 30 checks, 500 ms apart). Blocks; run it on the blocking pool.
support::Status install(camera_audio::CameraAudio& audio, const InstallOptions& options = {});

inline bool is_installing(const camera_audio::CameraAudio& audio) { return audio.installing(); }

}  // namespace camera_audio_setup
