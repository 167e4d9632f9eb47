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
#include "media_transport/media_transport.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/json.h"

namespace cable_transport {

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
// The run's context gives the state bundle, the fast lane's port for offers and the blocking
// pool; the dispatcher and the features do the rest.
boost::asio::awaitable<void> run_cable_session(server::RunContext ctx, PayloadReceiver incoming,
                                               PayloadSender outgoing, std::string platform,
                                               CableSessionOptions options = {});

// Writes `value` as compact JSON and sends it as one payload, waiting for room; false when the
// channel is closed (the link is gone).
boost::asio::awaitable<bool> send_json(const PayloadSender& outgoing, const support::json& value);

// ---- Rules of the session, exposed for tests ----

// Speaker audio older than this when it would be queued for the cable is dropped.
using media_transport::kSpeakerMaxAgeMicros;

// True for a payload of the token's binary channel that the session drops instead of sending:
// speaker audio that media_transport::speaker_packet_expired finds too old.
inline bool speaker_packet_stale(std::span<const std::uint8_t> packet, std::uint64_t now_micros) {
  return media_transport::speaker_packet_expired(packet, now_micros);
}

// The input counters of ORBALUNE_USB_INPUT_DIAGNOSTICS: on exactly "1".
bool input_diagnostics_enabled();

}  // namespace cable_transport
