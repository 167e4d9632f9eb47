#include <atomic>
#include <cstdio>
#include <thread>

#include "support/clock.h"
#include "support/log.h"
#include "support/thread.h"
#include "virtual_camera/camera_stages.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace virtual_camera {
namespace {

constexpr const char* kCameraTag = "[orbalune-camera] ";

std::string one_decimal(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

}  // namespace

// The camera input: the source, the picture chain (its epoch, keyframe gate and recovery flag)
// and the decoder thread with its queue.
struct CameraBridge::Input : ChainState {
  mutable std::mutex source_mutex;  // the camera source lock
  std::optional<std::string> source;
  std::atomic<bool> confirmed{false};
  std::mutex recovery_mutex;  // the recovery lock
  std::optional<Instant> last_recovery;
  JobQueue queue;
  std::thread thread;           // joined at shut-down when this bridge started it
  std::atomic<bool> ended{false};
};

CameraBridge::CameraBridge(Options options)
    : options_(std::move(options)), shared_(std::make_shared<StatusRecord>()) {
  if (options_.extension) shared_->record.system_camera = options_.extension->diagnostics();
}

CameraBridge::~CameraBridge() { shut_down(); }

void CameraBridge::serve(boost::asio::any_io_executor executor, FrameServer::Options options) {
  std::lock_guard lock(server_mutex_);
  if (server_) return;
  FrameServer::Hooks hooks;
  // The hooks keep the state record alive, not the bridge: the server's tasks may outlive it.
  hooks.bind_failed = [shared = shared_] {
    std::lock_guard state(shared->mutex);
    shared->record.is_running = false;
  };
  hooks.clients_changed = [shared = shared_](std::uint64_t count) {
    std::lock_guard state(shared->mutex);
    shared->record.connected_clients = count;
  };
  server_ = FrameServer::start(std::move(executor), std::move(options), std::move(hooks));
}

void CameraBridge::shut_down() {
  std::shared_ptr<FrameServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = std::move(server_);
  }
  if (server) server->stop();
  std::shared_ptr<Input> in;
  {
    std::lock_guard lock(input_mutex_);
    in = std::move(input_);
  }
  if (!in) return;
  in->queue.close();
  if (in->thread.joinable()) in->thread.join();
}

void CameraBridge::close() {
  {
    std::lock_guard lock(input_mutex_);
    closed_ = true;
  }
  shut_down();
}

void CameraBridge::reopen() {
  std::lock_guard lock(input_mutex_);
  closed_ = false;
}

std::shared_ptr<CameraBridge::Input> CameraBridge::input(bool create) {
  std::lock_guard lock(input_mutex_);
  if (input_ || !create || closed_) return input_;
  auto in = std::make_shared<Input>();
  auto body = [this, in] { decode_loop(in); };
  if (options_.start_thread) {
    if (!options_.start_thread(body)) return nullptr;
  } else {
    try {
      in->thread = std::thread([body] {
        support::set_current_thread_name("orbalune-camera-decode");
        body();
      });
    } catch (const std::system_error&) {
      return nullptr;  // the next camera operation tries again
    }
  }
  input_ = in;
  return input_;
}

bool CameraBridge::claim_source(std::string_view token) {
  auto in = input(true);
  if (!in) return false;
  std::lock_guard source(in->source_mutex);
  if (in->source) return *in->source == token;
  in->recovery_requested = false;
  {
    std::lock_guard recovery(in->recovery_mutex);
    in->last_recovery.reset();
  }
  in->epoch.fetch_add(1);
  in->waiting_for_keyframe = true;
  in->confirmed = false;
  in->source = std::string(token);
  std::lock_guard state(shared_->mutex);
  shared_->record.last_error.reset();
  shared_->record.last_resolution.reset();
  shared_->record.source_rotation = 0;
  return true;
}

bool CameraBridge::confirm_source(std::string_view token) {
  auto in = input(true);
  if (!in) return false;
  std::lock_guard source(in->source_mutex);
  if (!in->source || *in->source != token) return false;
  in->confirmed = true;
  return true;
}

bool CameraBridge::stop_source(std::string_view token) {
  auto in = input(false);
  if (!in) return false;
  std::lock_guard source(in->source_mutex);
  if (!in->source || *in->source != token) return false;
  in->source.reset();
  in->confirmed = false;
  in->epoch.fetch_add(1);
  in->waiting_for_keyframe = true;
  return true;
}

bool CameraBridge::stop_unconfirmed_source_if_epoch(std::string_view token, std::uint64_t epoch) {
  auto in = input(false);
  if (!in) return false;
  std::lock_guard source(in->source_mutex);
  if (!in->source || *in->source != token || in->epoch.load() != epoch || in->confirmed.load()) return false;
  in->source.reset();
  in->epoch.fetch_add(1);
  in->waiting_for_keyframe = true;
  return true;
}

std::optional<std::string> CameraBridge::source_token() const {
  std::shared_ptr<Input> in;
  {
    std::lock_guard lock(input_mutex_);
    in = input_;
  }
  if (!in) return std::nullopt;
  std::lock_guard source(in->source_mutex);
  return in->source;
}

bool CameraBridge::is_source(std::string_view token) const {
  auto current = source_token();
  return current && *current == token;
}

std::uint64_t CameraBridge::epoch() const {
  std::lock_guard lock(input_mutex_);
  return input_ ? input_->epoch.load() : 0;
}

support::Result<bool> CameraBridge::publish_source_h264(std::string_view token,
                                                               std::span<const std::uint8_t> unit) {
  auto in = input(false);
  if (!in) return false;
  std::lock_guard source(in->source_mutex);
  if (!in->source || *in->source != token || !in->confirmed) return false;
  {
    std::lock_guard state(shared_->mutex);
    ++shared_->record.encoded_packets_received;
  }
  if (unit.empty() || unit.size() > kMaxAccessUnitBytes) return support::fail("Invalid camera access unit");
  if (holds_idr_slice(unit)) {
    in->recovery_requested = false;
    in->waiting_for_keyframe = false;
  } else if (in->waiting_for_keyframe) {
    return false;
  }
  EncodedJob job{std::vector<std::uint8_t>(unit.begin(), unit.end()), support::steady_now(), in->epoch.load()};
  if (in->queue.try_push(std::move(job)) == JobQueue::Offer::queued) return true;
  restart_chain(*in, *shared_, true, true);
  return false;
}

bool CameraBridge::take_recovery_request() {
  auto in = input(false);
  if (!in || !in->recovery_requested) return false;
  std::lock_guard recovery(in->recovery_mutex);
  const Instant now = support::steady_now();
  if (in->last_recovery && now - *in->last_recovery < kRecoverySpacing) return false;
  if (!in->recovery_requested.exchange(false)) return false;
  in->last_recovery = now;
  std::lock_guard state(shared_->mutex);
  ++shared_->record.recovery_requests;
  support::log_line(kCameraTag, "Reference recovery: resets=" + std::to_string(shared_->record.queue_resets) +
                                    " decode=" + one_decimal(shared_->record.last_decode_ms) +
                                    "ms queue=" + one_decimal(shared_->record.last_queue_ms) + "ms");
  return true;
}

void CameraBridge::decode_loop(std::shared_ptr<Input> in) {
  FrameSink frames([this](std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
    return publish_frame(width, height, pixels);
  });
  TurnStage turn(*shared_);
  turn.add_sink(frames);
  DecodeStage decode(options_.make_decoder, *in, *shared_);
  decode.add_sink(turn);
  UnitIntake intake(in->queue, *in, *shared_);
  intake.add_sink(decode);
  intake.run();
  in->ended = true;
}

void CameraBridge::update_capture_settings(std::string_view device_id, const CameraCaptureSettings& settings,
                                                  bool is_source) {
  std::lock_guard state(shared_->mutex);
  if (is_source) shared_->record.source_rotation = settings.rotation;
  shared_->record.source_settings[std::string(device_id)] = settings;
}

VirtualCameraDiagnostics CameraBridge::diagnostics() const {
  VirtualCameraDiagnostics snapshot;
  {
    std::lock_guard state(shared_->mutex);
    snapshot = shared_->record;
  }
  if (options_.extension) snapshot.system_camera = options_.extension->diagnostics();
  std::shared_ptr<Input> in;
  {
    std::lock_guard lock(input_mutex_);
    in = input_;
  }
  if (in) {
    std::lock_guard source(in->source_mutex);
    snapshot.source_active = in->source.has_value() && in->confirmed.load();
  } else {
    snapshot.source_active = false;
  }
  snapshot.source_device_id.reset();
  return snapshot;
}

bool CameraBridge::publish_frame(std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> pixels) {
  auto message = buffers_->message(width, height, pixels);
  if (!message) return false;
  const std::size_t bytes = message->size();
  std::shared_ptr<FrameServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = server_;
  }
  if (!server || !server->offer(std::move(message))) return false;
  std::lock_guard state(shared_->mutex);
  ++shared_->record.frames_published;
  shared_->record.bytes_published += bytes;
  shared_->record.last_resolution = std::pair{width, height};
  shared_->record.last_error.reset();
  return true;
}

}  // namespace virtual_camera
