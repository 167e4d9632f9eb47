#include "cable_transport/cable_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "cable_transport/usb_outgoing_queue.h"
#include "support/async_wait.h"
#include "support/log.h"
#include "server/run_context.h"

namespace cable_transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUsbTag = "[orbalune-usb] ";
// Chunks the reader takes one after the other without giving the thread up.
constexpr int kReadsInPlace = 16;
// Frames the writer offers in one write: at most this many, and after the first only while
// together they stay within what a default Linux socket buffer (208 KiB) takes at once, so that
// the write usually goes through whole.
constexpr std::size_t kFramesAtOnce = 16;
constexpr std::size_t kBytesAtOnce = 160 * 1024;
constexpr std::size_t kPartsAtOnce = 2 * kFramesAtOnce;

template <class Socket>
class SocketCableStream final : public CableStream {
 public:
  explicit SocketCableStream(Socket socket) : socket_(std::move(socket)) {
    // Reads and writes that cannot go through at once report it (read_now, write_now) instead
    // of blocking; the asynchronous operations are unaffected.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    at_once_ = !ec;
  }

  asio::awaitable<support::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return support::fail(ec.message());
    co_return n;
  }

  std::optional<support::Result<std::size_t>> read_now(std::span<std::uint8_t> buffer) override {
    if (!at_once_ || buffer.empty()) return std::nullopt;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
      return std::nullopt;
    if (ec == asio::error::eof) return support::Result<std::size_t>(std::size_t{0});
    if (ec) return support::Result<std::size_t>(support::fail(ec.message()));
    return support::Result<std::size_t>(n);
  }

  asio::awaitable<support::Status> write_frame(std::span<const std::uint8_t> header,
                                               std::span<const std::uint8_t> payload) override {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(header.data(), header.size()),
                                                  asio::buffer(payload.data(), payload.size())};
    // Each write offers everything still unwritten: the default condition of async_write would
    // cut a frame into writes of at most 64 KiB.
    const std::size_t total = header.size() + payload.size();
    auto rest = [total](const boost::system::error_code& ec, std::size_t done) -> std::size_t {
      return ec ? 0 : total - done;
    };
    auto [ec, n] = co_await asio::async_write(socket_, parts, rest, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    if (n == 0 && total > 0) co_return support::fail("write zero");
    co_return support::ok();
  }

  support::Result<std::size_t> write_now(std::span<const std::span<const std::uint8_t>> parts) override {
    if (!at_once_) return std::size_t{0};
    // One gathering write; parts beyond what it can carry are left for the next call.
    std::array<asio::const_buffer, kPartsAtOnce> buffers;
    std::size_t count = 0, total = 0;
    for (const auto& part : parts) {
      if (count == buffers.size()) break;
      buffers[count++] = asio::buffer(part.data(), part.size());
      total += part.size();
    }
    if (total == 0) return std::size_t{0};
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
      return std::size_t{0};
    if (ec) return support::fail(ec.message());
    return n;
  }

 private:
  Socket socket_;
  bool at_once_ = false;
};

// Whether this task's cancellation was requested. The link cancels the reader or the writer
// when the other ends; on the link's one thread that request may come while the task is between
// two waits (its last wait complete, its resumption still queued), and then it reaches no
// operation: the task would sleep on in its next wait. Both look before each wait of their own.
asio::awaitable<bool> stop_requested() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

support::Status cancelled() { return support::fail(asio::error::make_error_code(asio::error::operation_aborted).message()); }

// Moves every payload already waiting on the channel into the writer's queue, never waiting.
void take_waiting(OutgoingQueue& queue, PayloadReceiver& outgoing) {
  for (auto r = outgoing.try_recv(); r.status == PayloadReceiver::Status::value; r = outgoing.try_recv())
    enqueue_realtime_outgoing(queue, std::move(r.payload));
}

// Stream -> frames -> session. Ends with the stream's end or error, or a refused length. When
// the session has gone (its incoming channel is closed) it ends nothing itself: it waits to be
// cancelled, so that the writer can drain first.
asio::awaitable<support::Status> read_frames(CableStream& stream, PayloadSender incoming, std::string invalid_length) {
  // Cancellation reaches this task as the error of the operation it waits on; see
  // run_cable_session for why the runtime's check at every co_await stays off.
  co_await asio::this_coro::throw_if_cancelled(false);
  FrameReader reader(invalid_length);
  std::vector<std::uint8_t> buffer(kStreamReadChunk);
  bool session_gone = false;
  // Reads that find bytes waiting go on in place; after a run of them the reader waits in
  // read_some all the same, so that a phone that never pauses does not keep the runtime's
  // thread from everything else.
  int in_place = 0;
  while (!session_gone) {
    std::optional<support::Result<std::size_t>> now;
    if (in_place < kReadsInPlace) now = stream.read_now(buffer);
    support::Result<std::size_t> n;
    if (now) {
      n = std::move(*now);
      ++in_place;
    } else {
      if (co_await stop_requested()) co_return cancelled();
      n = co_await stream.read_some(buffer);
      in_place = 0;
    }
    if (!n) co_return support::fail(n.error());
    if (*n == 0) co_return support::fail(std::string(reader.failed() ? invalid_length : reader.end_of_stream_error()));
    std::span<const std::uint8_t> input(buffer.data(), *n);
    while (!session_gone) {
      auto frame = reader.next(input);
      if (!frame) co_return support::fail(frame.error());
      if (!*frame) break;
      // A full channel makes the reader wait for room; the session's end closes the channel,
      // and the link's cancellation ends that wait too.
      const bool accepted = co_await incoming.send(std::move(**frame));
      session_gone = !accepted;
    }
  }
  if (co_await stop_requested()) co_return support::ok();
  asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return support::ok();
}

// Session -> writer queue -> frames, each within its budget. Success once the session has gone
// and everything it queued is written.
asio::awaitable<support::Status> write_frames(CableStream& stream, PayloadReceiver outgoing, std::string stalled) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  OutgoingQueue queue;
  // One waiter for the whole loop: it stays armed between waits for the session's next payload.
  support::Waiter waiter(executor);
  const std::array<support::ReadyNotifier*, 1> sources{&outgoing};
  struct Pending {
    Payload payload;
    std::array<std::uint8_t, kFrameHeaderSize> header;
  };
  std::vector<Pending> batch;
  std::vector<std::span<const std::uint8_t>> parts;
  for (;;) {
    if (queue.empty()) {
      auto next = outgoing.try_recv();
      if (next.status == PayloadReceiver::Status::closed) co_return support::ok();
      if (next.status == PayloadReceiver::Status::empty) {
        auto waiting = waiter.wait_any(sources);  // named first: GCC 12 destroys temporaries of a co_await wrongly
        (void)co_await std::move(waiting);
        continue;
      }
      enqueue_realtime_outgoing(queue, std::move(next.payload));
      take_waiting(queue, outgoing);
    }
    // The frames that go out together: the one at the front of the queue, and those after it
    // while they fit in one write. A payload no frame can carry is dropped: written, it would
    // make the phone give up the link.
    batch.clear();
    parts.clear();
    std::size_t batch_bytes = 0;
    while (!queue.empty() && batch.size() < kFramesAtOnce) {
      const std::size_t size = queue.front().size();
      auto header = frame_header(size);
      if (!header) {
        support::log_line(kUsbTag, "dropping a cable payload: " + header.error());
        queue.pop_front();
        take_waiting(queue, outgoing);
        continue;
      }
      if (!batch.empty() && batch_bytes + kFrameHeaderSize + size > kBytesAtOnce) break;
      batch.push_back({std::move(queue.front()), *header});
      queue.pop_front();
      batch_bytes += kFrameHeaderSize + size;
    }
    if (batch.empty()) continue;
    for (const auto& frame : batch) {
      parts.emplace_back(frame.header);
      parts.push_back(frame.payload.bytes());
    }
    // Each frame's time budget runs from here. What the stream takes at once needs no timer.
    const auto start = asio::steady_timer::clock_type::now();
    auto taken = stream.write_now(parts);
    if (!taken) co_return support::fail(taken.error());
    std::size_t left = *taken;
    std::size_t whole = 0;
    while (whole < batch.size() && left >= kFrameHeaderSize + batch[whole].payload.size()) {
      left -= kFrameHeaderSize + batch[whole].payload.size();
      ++whole;
    }
    if (whole == batch.size()) {
      take_waiting(queue, outgoing);
      continue;
    }
    // The first frame not taken whole waits for room for its rest, racing its budget; the frames
    // after it go back to the front of the queue, in order, as if never offered.
    for (std::size_t i = batch.size(); i-- > whole + 1;) queue.push_front(std::move(batch[i].payload));
    const Pending& frame = batch[whole];
    const std::span<const std::uint8_t> head(frame.header);
    const std::size_t from_head = std::min(left, head.size());
    const auto head_rest = head.subspan(from_head);
    const auto payload_rest = frame.payload.bytes().subspan(left - from_head);
    if (co_await stop_requested()) co_return cancelled();
    asio::steady_timer budget(executor, start + frame_write_budget(frame.payload.size()));
    // The budget's wait reports its end as a value: the write that wins cancels it, and a thrown
    // cancellation costs more than the write of a small frame.
    auto written = co_await (stream.write_frame(head_rest, payload_rest) ||
                             budget.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (written.index() == 1) {
      const auto [ec] = std::get<1>(written);
      if (!ec) co_return support::fail(stalled);
      co_return support::fail(ec.message());  // the writer itself was cancelled
    }
    const support::Status& status = std::get<0>(written);
    if (!status) co_return support::fail(status.error());
    take_waiting(queue, outgoing);
  }
}

// The session's end, which the link awaits before it returns.
struct SessionEnd {
  explicit SessionEnd(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  bool finished = false;
  asio::steady_timer wake;
};

}  // namespace

std::unique_ptr<CableStream> make_cable_stream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketCableStream<asio::local::stream_protocol::socket>>(std::move(socket));
}

std::unique_ptr<CableStream> make_cable_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketCableStream<asio::ip::tcp::socket>>(std::move(socket));
}

asio::awaitable<support::Status> run_stream_link(std::unique_ptr<CableStream> stream, server::RunContext ctx,
                                                 std::string platform, StreamLinkOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto [incoming_tx, incoming_rx] = payload_channel(kIncomingChannelCapacity);
  auto [outgoing_tx, outgoing_rx] = payload_channel(options.outgoing_capacity);

  // The session runs beside the reader and the writer; it is stopped through its own signal
  // (emitted on this executor) and awaited before the link returns.
  auto end = std::make_shared<SessionEnd>(executor);
  asio::cancellation_signal stop_session;
  asio::co_spawn(executor,
                 run_cable_session(std::move(ctx), std::move(incoming_rx), std::move(outgoing_tx), std::move(platform),
                                   std::move(options.session)),
                 asio::bind_cancellation_slot(stop_session.slot(), [end](std::exception_ptr) {
                   end->finished = true;
                   end->wake.cancel();
                 }));

  auto [order, reader_ex, reader_result, writer_ex, writer_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_frames(*stream, std::move(incoming_tx), options.invalid_length_error),
                         asio::deferred),
          asio::co_spawn(executor, write_frames(*stream, std::move(outgoing_rx), options.write_stalled_error),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (!end->finished) stop_session.emit(asio::cancellation_type::terminal);
  while (!end->finished) {
    auto [ec] = co_await end->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  auto outcome = [](const std::exception_ptr& ex, support::Status result, std::string_view task) -> support::Status {
    if (ex) return support::fail("the cable " + std::string(task) + " stopped abnormally");
    return result;
  };
  if (order[0] == 0) co_return outcome(reader_ex, std::move(reader_result), "reader");
  co_return outcome(writer_ex, std::move(writer_result), "writer");
}

}  // namespace cable_transport
