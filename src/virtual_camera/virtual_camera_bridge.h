// The virtual camera bridge: the object through which a device's camera stream feeds the
// virtual camera. It holds the camera source (one device at a time), takes the source's H.264
// access units into a short queue for the decoder thread, asks for a keyframe whenever the
// picture chain breaks, and hands each decoded, turned picture to the frame server.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "camera_extension/camera_extension.h"
#include "support/result.h"
#include "virtual_camera/frame_server.h"
#include "virtual_camera/h264_decoder.h"
#include "virtual_camera/records.h"

namespace virtual_camera {

struct StatusRecord;  // camera_stages.h

inline constexpr std::size_t kDecoderQueueCapacity = 6;
inline constexpr std::size_t kMaxAccessUnitBytes = 12 * 1024 * 1024;
inline constexpr auto kStaleUnit = std::chrono::milliseconds(100);
inline constexpr auto kDecoderIdle = std::chrono::seconds(1);
inline constexpr auto kRecoverySpacing = std::chrono::milliseconds(250);

// The bridge as the rest of the program uses it.
class VirtualCameraBridge {
 public:
  virtual ~VirtualCameraBridge() = default;

  // --- The camera source --------------------------------------------------------------------
  // True when `token` is now the source (it took the free source or already held it); false
  // when another device holds it or the camera input cannot be created.
  virtual bool claim_source(std::string_view token) = 0;
  virtual bool confirm_source(std::string_view token) = 0;
  virtual bool stop_source(std::string_view token) = 0;
  virtual bool stop_unconfirmed_source_if_epoch(std::string_view token, std::uint64_t epoch) = 0;
  virtual std::optional<std::string> source_token() const = 0;
  virtual bool is_source(std::string_view token) const = 0;
  virtual std::uint64_t epoch() const = 0;

  // Intake of one access unit: true when queued for the decoder, false when ignored or
  // dropped. Errors: "Camera source lock failed" (never here: there is no poisoning),
  // "Invalid camera access unit" (empty or over 12 MiB).
  virtual support::Result<bool> publish_source_h264(std::string_view token, std::span<const std::uint8_t> access_unit) = 0;
  // True at most once per pending keyframe request and at most every 250 ms.
  virtual bool take_recovery_request() = 0;

  virtual void update_capture_settings(std::string_view device_id, const CameraCaptureSettings& settings,
                                       bool is_source) = 0;
  virtual VirtualCameraDiagnostics diagnostics() const = 0;

  // Queues one BGRA frame for the readers; true when it was queued.
  virtual bool publish_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) = 0;
};

// The bridge: the camera input with its decoder thread, the status record and the frame server.
class CameraBridge final : public VirtualCameraBridge {
 public:
  struct Options {
    // Makes a decoder for each run of pictures.
    std::function<std::unique_ptr<H264Decoder>()> make_decoder = make_h264_decoder;
    // Starts the decoder thread with its body; false when it cannot be started.
    std::function<bool(std::function<void()>)> start_thread;
    // The camera extension's status, part of every snapshot; none leaves the initial record.
    camera_extension::CameraExtensionHandle extension;
  };

  explicit CameraBridge(Options options);
  ~CameraBridge() override;
  CameraBridge(const CameraBridge&) = delete;
  CameraBridge& operator=(const CameraBridge&) = delete;

  // Starts the frame server on `executor`; frames go nowhere before.
  void serve(boost::asio::any_io_executor executor, FrameServer::Options options);
  // Stops the frame server and the decoder thread (its queue is closed and the thread joined);
  // the next camera operation starts a fresh decoder thread.
  void shut_down();
  // shut_down(), and no decoder thread starts again (no device can take the source) until
  // reopen().
  void close();
  void reopen();

  // The camera source and the intake (see VirtualCameraBridge).
  bool claim_source(std::string_view token) override;
  bool confirm_source(std::string_view token) override;
  bool stop_source(std::string_view token) override;
  bool stop_unconfirmed_source_if_epoch(std::string_view token, std::uint64_t epoch) override;
  std::optional<std::string> source_token() const override;
  bool is_source(std::string_view token) const override;
  std::uint64_t epoch() const override;

  support::Result<bool> publish_source_h264(std::string_view token, std::span<const std::uint8_t> access_unit) override;
  bool take_recovery_request() override;

  void update_capture_settings(std::string_view device_id, const CameraCaptureSettings& settings,
                               bool is_source) override;
  VirtualCameraDiagnostics diagnostics() const override;

  bool publish_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) override;

 private:
  struct Input;
  std::shared_ptr<Input> input(bool create);
  // The decoder thread's body: the decode chain (camera_stages.h) until the queue closes.
  void decode_loop(std::shared_ptr<Input> in);

  Options options_;
  mutable std::mutex input_mutex_;  // creation of the camera input
  std::shared_ptr<Input> input_;
  bool closed_ = false;  // no input is created
  // The bridge state: the status record behind its lock.
  std::shared_ptr<StatusRecord> shared_;
  std::mutex server_mutex_;
  std::shared_ptr<FrameServer> server_;
  std::shared_ptr<MessageBuffers> buffers_ = MessageBuffers::create();
};

using VirtualCameraBridgeHandle = std::shared_ptr<VirtualCameraBridge>;
using CameraBridgeHandle = std::shared_ptr<CameraBridge>;

}  // namespace virtual_camera
