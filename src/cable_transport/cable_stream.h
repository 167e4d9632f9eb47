// A cable session over any byte stream. A link gives the cable transport a read side and a
// write side (a CableStream); run_stream_link cuts what it reads into frames for the session,
// writes what the session sends as frames, and runs the session between them:
//
//   reader   stream -> FrameReader -> incoming channel (waits while the session is behind)
//   session  run_cable_session
//   writer   outgoing channel -> writer queue (enqueue_realtime_outgoing) -> the frames at the
//            front offered in one write; a frame the stream cannot take whole at once is
//            finished alone, within its time budget, before anything after it
//
// Whichever ends first decides: the reader (the stream ended, or a bad length) or a failed
// writer end the link with their error; a session that ends makes the writer drain what it
// had queued (a phone that is cut off learns why: "device.revoked", a refusal) and the link
// ends in order.
//
// Include only where a link is built or tested: this header brings in Asio's sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cable_transport/cable_frame.h"
#include "cable_transport/cable_session.h"
#include "cable_transport/payload_channel.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/result.h"

namespace cable_transport {

// The two sides of a byte stream. read_some and write_frame may be in progress at the same
// time (one of each); both honour the cancellation of the awaiting coroutine.
class CableStream {
 public:
  virtual ~CableStream() = default;
  // Reads some bytes (at least one) into `buffer`; 0 when the stream ended in order; the
  // stream's error text otherwise.
  virtual boost::asio::awaitable<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // read_some without waiting: nullopt when no byte can be read at once. The reader tries it
  // before read_some. A stream that cannot read without waiting keeps this default.
  virtual std::optional<support::Result<std::size_t>> read_now(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return std::nullopt;
  }
  // Writes all of `header`, then all of `payload`; the stream's error text otherwise ("write
  // zero" when the stream accepted nothing).
  virtual boost::asio::awaitable<support::Status> write_frame(std::span<const std::uint8_t> header,
                                                              std::span<const std::uint8_t> payload) = 0;
  // Writes as much of `parts`, one after the other, as the stream takes at once, never waiting,
  // and returns how many bytes that was (0 when it takes nothing now); the stream's error text
  // otherwise. The writer offers the prefixes and payloads of the frames at the front of its
  // queue this way first, and hands only the rest of the first frame not taken whole to
  // write_frame. A stream that cannot write without waiting keeps this default.
  virtual support::Result<std::size_t> write_now(std::span<const std::span<const std::uint8_t>> parts) {
    (void)parts;
    return std::size_t{0};
  }
};

// Connected Asio stream sockets as cable streams.
std::unique_ptr<CableStream> make_cable_stream(boost::asio::local::stream_protocol::socket socket);
std::unique_ptr<CableStream> make_cable_stream(boost::asio::ip::tcp::socket socket);

inline constexpr std::size_t kStreamReadChunk = 65'536;

struct StreamLinkOptions {
  std::size_t outgoing_capacity = kIosOutgoingChannelCapacity;
  // What the reader reports for a length of 0 or above the limit.
  std::string invalid_length_error = std::string(kInvalidFrameLength);
  // What the writer reports when a frame is not written within its time budget.
  std::string write_stalled_error = "USB write stalled; reconnecting";
  CableSessionOptions session;
};

// Runs the reader, the writer and a cable session with `platform` over `stream` until the
// link ends, and returns only after all three have ended. Success when the session ended first
// (after the writer drained its queue); otherwise the reader's or the writer's error. The
// reader, the writer and the session run on the caller's executor: a single-threaded runtime,
// or a strand of a multi-threaded one (the stream is used by two coroutines at once).
boost::asio::awaitable<support::Status> run_stream_link(std::unique_ptr<CableStream> stream,
                                                        server::RunContext ctx, std::string platform,
                                                        StreamLinkOptions options = {});

}  // namespace cable_transport
