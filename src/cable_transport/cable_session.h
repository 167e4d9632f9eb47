// The cable session: the USB counterpart of the WebSocket session, one asynchronous task per
// attached phone or tablet. The link (Android accessory or iOS multiplexing) cuts its byte
// stream into frames and hands the payloads over two bounded channels; the session sees
// payloads only:
//
//   opening         the first payload within 6 s must be a "client.hello"
//   authenticating  a hello that was not admitted is answered ("usb.pairing_required" or
//                   "device.revoked"); then for up to 60 s keep-alives go out every 2 s and
//                   admission is retried (a pairing window opened meanwhile pairs the device)
//   admission       the hello goes to the dispatcher; "usb.paired" (new pairings only), the
//                   snapshot, the latest clipboard message and, on Android, a fast-lane offer
//                   go out; the connection is registered and counted
//   running         JSON text to the dispatcher, media packets straight to their consumers,
//                   filtered pushes and media to the device, a keep-alive every 2 s, optional
//                   staleness rule and input counters, assets, renewal hellos, revocation
//
// Only session and link code includes this header (it brings in Asio's awaitable).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cable_transport/payload_channel.h"
#include "server/state.h"
#include "support/json.h"

namespace virtual_camera {
class VirtualCameraBridge;
}

namespace cable_transport {

// The services a cable session calls in other modules. Each default is what the program does
// with the modules of this build; the desktop's wiring may override what it provides (the
// camera and microphone bridge), tests override with recording doubles. Called from the
// session's task; none may block for long.
class CableServices {
 public:
  virtual ~CableServices() = default;

  // The client message dispatcher with `via_cable` true; awaited before the next event.
  virtual boost::asio::awaitable<void> handle_client_message(const server::CompanionState& state, std::string_view token,
                                                             std::string_view text);
  // Registers one live cable connection of the token; dropping the handle unregisters it (and
  // for the token's last cable connection ends its input session).
  virtual std::shared_ptr<void> register_connection(const server::CompanionState& state, std::string_view token);
  // The delivery filter of the text broadcast.
  virtual bool should_send_to_token(const server::CompanionState& state, std::string_view token, std::string_view text);
  // Ends the token's input session (its binary channel closes).
  virtual void end_input_session(const server::CompanionState& state, std::string_view token);
  // One second-screen touch (the JSON of a touch packet).
  virtual void handle_touch_input(const server::CompanionState& state, std::string_view token,
                                  const support::json& message);
  // {"type":"transport.ready","reliable":"usb","fastLane": a fresh offer} for the connection.
  virtual support::json cable_fast_lane_offer(const server::CompanionState& state, std::string_view token,
                                              std::string_view connection_id);
  // Every fast-lane session issued to the connection ends.
  virtual void revoke_fast_lane_connection(const server::CompanionState& state, std::string_view connection_id);
  // The virtual camera bridge; null while the camera is not part of the program.
  virtual std::shared_ptr<virtual_camera::VirtualCameraBridge> camera_bridge();
  // The camera steps of a device's video and microphone packets; by default through
  // camera_bridge() (without a bridge nothing is published and nobody is the source).
  virtual void publish_camera_video(std::string_view token, std::span<const std::uint8_t> access_unit);
  virtual bool is_camera_source(std::string_view token);
  virtual bool take_camera_recovery_request();
  // The microphone bridge: one block of a kind-2 packet, and the end of the token's bridge.
  virtual void enqueue_microphone(std::string_view token, std::span<const std::uint8_t> payload, std::uint32_t sequence);
  virtual void stop_camera_audio(std::string_view token);
};

// Replaces the process-wide services every session started afterwards uses (null restores the
// defaults). Sessions already running keep theirs.
void install_cable_services(std::shared_ptr<CableServices> services);
std::shared_ptr<CableServices> cable_services();

// The session's clock rules. The program uses the defaults; tests shorten them.
struct CableSessionTimings {
  std::chrono::milliseconds first_payload{6000};   // wait for the hello
  std::chrono::milliseconds auth_wait{60000};      // the whole authentication wait
  std::chrono::milliseconds auth_retry{400};       // quiet time before each retry
  std::chrono::milliseconds tick{2000};            // keep-alive period (the first tick at once)
  std::chrono::milliseconds stale_after{10000};    // silence that ends a heartbeat session
  std::chrono::milliseconds reoffer_after{1500000};  // a fresh fast-lane offer
};

struct CableSessionOptions {
  std::shared_ptr<CableServices> services;  // null: cable_services()
  CableSessionTimings timings;
};

// Runs one session until it ends and has released everything it held, in this order: its
// timer and receivers, the fast-lane sessions of its connection (Android), its count in the
// cable diagnostics, its connection registration, then its ends of the two channels (the link
// sees them close). `platform` is "android" or "ios". It may run on a multi-threaded runtime
// without a strand (it is one coroutine; its wake-ups are posted to its executor). Start it as
// a task of its own (co_spawn): it turns its coroutine thread's throw_if_cancelled off and
// looks at cancellation where it waits, so a terminal cancellation stops it at its next wait
// or send.
boost::asio::awaitable<void> run_cable_session(server::CompanionState state, PayloadReceiver incoming,
                                               PayloadSender outgoing, std::string platform);
boost::asio::awaitable<void> run_cable_session(server::CompanionState state, PayloadReceiver incoming,
                                               PayloadSender outgoing, std::string platform,
                                               CableSessionOptions options);

// Writes `value` as compact JSON and sends it as one payload, waiting for room; false when the
// channel is closed (the link is gone).
boost::asio::awaitable<bool> send_json(const PayloadSender& outgoing, const support::json& value);

// ---- Rules of the session, exposed for tests ----

// Speaker audio older than this when it would be queued for the cable is dropped.
inline constexpr std::uint64_t kSpeakerMaxAgeMicros = 60'000;

// True for a payload of the token's binary channel that the session drops instead of sending:
// at least 24 bytes, "OLMP", kind 6 (speaker), sub-kind at most 4, and a timestamp more than
// 60,000 µs before `now_micros` (a timestamp in the future has age 0).
bool speaker_packet_stale(std::span<const std::uint8_t> packet, std::uint64_t now_micros);

// The input counters of ORBALUNE_USB_INPUT_DIAGNOSTICS: on exactly "1".
bool input_diagnostics_enabled();

}  // namespace cable_transport
