// Private to server_net: the Beast side of WsSocket, for plain and TLS streams.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <functional>
#include <utility>

#include "server_net/ws_socket.h"
#include "support/async_wait.h"

namespace server {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Frames read ahead of the session's reader.
inline constexpr std::size_t kReadAheadFrames = 16;
// The most room the read-ahead keeps between frames.
inline constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;
// How long a connection whose peer sent a close frame may take to finish the closing
// handshake (the peer closing its side) after its session ended; then the socket is closed.
inline constexpr std::chrono::seconds kCloseLinger{3};

WsFrame frame_from_error(const boost::system::error_code& ec, const websocket::close_reason& reason);
}  // namespace ws_detail

struct WsSocket::Impl {
  virtual ~Impl() = default;
  virtual boost::asio::awaitable<WsFrame> read() = 0;
  virtual std::optional<WsFrame> try_read_ready() = 0;
  virtual boost::asio::awaitable<support::Status> send(bool binary, boost::asio::const_buffer data) = 0;
  virtual boost::asio::awaitable<support::Status> send_close() = 0;
  virtual void close_now() = 0;
  bool tls = false;
  std::optional<PeerAddress> peer;
};

template <class Stream>
class WsImpl final : public WsSocket::Impl, public std::enable_shared_from_this<WsImpl<Stream>> {
 public:
  using Ws = boost::beast::websocket::stream<Stream>;

  explicit WsImpl(Stream&& stream) : ws_(std::move(stream)), room_(ws_.get_executor()), linger_(ws_.get_executor()) {
    namespace websocket = boost::beast::websocket;
    ws_.read_message_max(kWsMaxMessageBytes);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    boost::beast::get_lowest_layer(ws_).expires_never();
    // The session learns of a close frame as soon as it arrives, not once the closing
    // handshake is over: that waits for the peer to close its side, which a suspended phone
    // app may never do.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::close) on_close_frame();
    });
  }

  Ws& ws() { return ws_; }

  // Starts reading ahead; call once, after the handshake.
  void start() {
    pumping_ = true;
    boost::asio::co_spawn(ws_.get_executor(), pump(PumpHold(this->shared_from_this())), boost::asio::detached);
  }

  boost::asio::awaitable<WsFrame> read() override {
    if (finished_) co_return WsFrame{};
    std::optional<WsFrame> frame = take_ready();
    if (!frame && !frames_closed_ && !pump_ended_) {
      // Named first: GCC 12 destroys temporaries of a co_await wrongly.
      auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<WsFrame>)>(
          [this](auto handler) { wait_for_frame(std::move(handler)); }, boost::asio::use_awaitable);
      frame = co_await std::move(waiting);
    }
    if (!frame) {
      finished_ = true;
      co_return WsFrame{};
    }
    note(*frame);
    queue_pending_close();
    co_return std::move(*frame);
  }

  std::optional<WsFrame> try_read_ready() override {
    if (finished_) return std::nullopt;
    std::optional<WsFrame> out = take_ready();
    if (out) note(*out);
    queue_pending_close();
    return out;
  }

  boost::asio::awaitable<support::Status> send(bool binary, boost::asio::const_buffer data) override {
    ws_.binary(binary);
    // A write that completes at once is handed back as new work, as Asio hands back any
    // operation: with another io thread parked in epoll_wait that thread is stirred, and this one
    // stays with the connection, whose next frame it then often reads without waiting. Kept as
    // this thread's continuation instead, the thread went idle sooner and the next frame came in
    // through the other thread, which had to wake it again: the connection changed cores at
    // every message.
    auto [ec, n] = co_await ws_.async_write(data, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    co_return support::ok();
  }

  boost::asio::awaitable<support::Status> send_close() override {
    auto [ec] = co_await ws_.async_close(boost::beast::websocket::close_code::none,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    co_return support::ok();
  }

  // After the session: when the peer sent a close frame, gives the closing handshake (our
  // close frame out, the peer's side closed) at most kCloseLinger to finish.
  boost::asio::awaitable<void> linger_after_close() {
    if (!close_seen_ || !pumping_) co_return;
    linger_.expires_after(ws_detail::kCloseLinger);
    (void)co_await linger_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void close_now() override {
    boost::system::error_code ec;
    close_queue();
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  // A reader waiting for the next frame; nullopt tells it the queue was closed. Resumed as the
  // continuation of whatever delivers (support::post_continuation): the frame the read-ahead has
  // just taken off the socket reaches the session on the same thread, without waking another.
  struct WaitingReader {
    boost::asio::any_io_executor executor;
    std::move_only_function<void(std::optional<WsFrame>)> resume;
  };

  // Owns the read-ahead task's hold on the connection. However the task ends (also when a
  // dropped runtime destroys it, even before it ran) the connection knows it stopped, the
  // linger is cut short, and a reader still waiting is let go: told the end, or, when the
  // runtime is going, destroyed with the task so that nothing keeps the session alive.
  class PumpHold {
   public:
    explicit PumpHold(std::shared_ptr<WsImpl> impl) : impl_(std::move(impl)) {}
    PumpHold(PumpHold&& o) noexcept = default;
    PumpHold& operator=(PumpHold&&) = delete;
    ~PumpHold() {
      if (!impl_) return;
      impl_->pumping_ = false;
      impl_->pump_ended_ = true;
      impl_->room_.cancel();
      impl_->linger_.cancel();
      if (impl_->reader_) {
        auto reader = std::move(*impl_->reader_);
        impl_->reader_.reset();
        // Not resumed here: a task that ended normally told the reader already (end()), so this
        // is a runtime going away, which destroys what it held.
      }
    }
    WsImpl* operator->() const { return impl_.get(); }
    // The read-ahead ends normally: a waiting reader learns there is nothing more.
    void end() {
      impl_->pump_ended_ = true;
      impl_->wake_reader(std::nullopt);
    }

   private:
    std::shared_ptr<WsImpl> impl_;
  };

  void note(const WsFrame& f) {
    if (f.kind == WsFrame::Kind::close || f.kind == WsFrame::Kind::error || f.kind == WsFrame::Kind::end)
      finished_ = true;
  }

  // The oldest frame read ahead; the read-ahead may go on when it waited for room.
  std::optional<WsFrame> take_ready() {
    if (frames_.empty()) return std::nullopt;
    const bool was_full = frames_.size() >= ws_detail::kReadAheadFrames;
    WsFrame f = std::move(frames_.front());
    frames_.pop_front();
    if (was_full) room_.cancel();
    return f;
  }

  // Whether a frame can be handed on now: a reader waits, or the queue has room.
  bool can_deliver() const { return reader_ || frames_.size() < ws_detail::kReadAheadFrames; }

  // Hands a frame to the waiting reader, else queues it. Call when can_deliver().
  void deliver(WsFrame frame) {
    if (reader_) {
      wake_reader(std::move(frame));
      return;
    }
    frames_.push_back(std::move(frame));
  }

  void wake_reader(std::optional<WsFrame> frame) {
    if (!reader_) return;
    auto reader = std::move(*reader_);
    reader_.reset();
    support::post_continuation(reader.executor, [resume = std::move(reader.resume), frame = std::move(frame)]() mutable {
      resume(std::move(frame));
    });
  }

  // Parks the reader's completion: it gets the next frame delivered, or nullopt once the queue
  // is closed (or when the reading coroutine is cancelled).
  template <class Handler>
  void wait_for_frame(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, ws_.get_executor());
    reader_.emplace(WaitingReader{std::move(ex), [h = std::move(handler)](std::optional<WsFrame> f) mutable {
                                    std::move(h)(std::move(f));
                                  }});
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->wake_reader(std::nullopt);
      });
    }
  }

  // Nothing more is handed to the session: what was read ahead is dropped, a waiting reader
  // and a read-ahead waiting for room are told.
  void close_queue() {
    frames_closed_ = true;
    frames_.clear();
    room_.cancel();
    wake_reader(std::nullopt);
  }

  // Called by the stream while it reads, before it answers the close and waits for the peer
  // to close its side. Frames that arrived before the close frame are already queued.
  void on_close_frame() {
    if (close_seen_) return;
    close_seen_ = true;
    WsFrame frame;
    frame.kind = WsFrame::Kind::close;
    const auto& reason = ws_.reason();
    if (reason.code != boost::beast::websocket::close_code::none) {
      frame.close_code = static_cast<std::uint16_t>(reason.code);
      frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
    }
    pending_close_ = std::move(frame);
    queue_pending_close();
  }

  // Queues the close frame once the read-ahead queue has room for it.
  void queue_pending_close() {
    if (!pending_close_ || frames_closed_ || !can_deliver()) return;
    deliver(std::move(*pending_close_));
    pending_close_.reset();
  }

  static boost::asio::awaitable<void> pump(PumpHold self) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    // One buffer for every frame; the room a large message took is given back after it.
    boost::beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      if (buffer.capacity() > ws_detail::kKeptReadBufferBytes) buffer.shrink_to_fit();
      auto [ec, n] = co_await self->ws_.async_read(buffer, as_tuple(use_awaitable));
      // The close frame went to the session when it arrived; how the handshake ended after it
      // is nobody's business.
      if (ec && self->close_seen_) break;
      WsFrame frame;
      bool last = false;
      if (!ec) {
        frame.kind = self->ws_.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
        frame.data = boost::beast::buffers_to_string(buffer.data());
      } else {
        frame = ws_detail::frame_from_error(ec, self->ws_.reason());
        last = true;
      }
      // At most kReadAheadFrames wait for the session; then reading pauses until it takes one.
      while (!self->frames_closed_ && !self->can_deliver()) {
        self->room_.expires_at(std::chrono::steady_clock::time_point::max());
        (void)co_await self->room_.async_wait(as_tuple(use_awaitable));
      }
      if (self->frames_closed_) break;
      {
        // A waiting session takes the frame here and now, and what it wakes (its writer, with
        // the reply) runs next, before the next read goes to the socket.
        support::RunHere here(self->ws_.get_executor());
        self->deliver(std::move(frame));
        here.run();
      }
      if (last) break;
    }
    self.end();
  }

  Ws ws_;
  std::deque<WsFrame> frames_;  // read ahead, oldest first; at most kReadAheadFrames
  std::optional<WaitingReader> reader_;
  boost::asio::steady_timer room_;  // the read-ahead waits here while the queue is full
  boost::asio::steady_timer linger_;
  bool frames_closed_ = false;
  bool pump_ended_ = false;
  bool finished_ = false;
  bool pumping_ = false;
  bool close_seen_ = false;
  std::optional<WsFrame> pending_close_;
};

// Runs the WebSocket handshake on `stream` for `request`, then the upgrade's session.
template <class Stream, class Request>
boost::asio::awaitable<void> run_websocket(Stream&& stream, const Request& request, std::shared_ptr<WsUpgrade> upgrade,
                                           std::optional<PeerAddress> peer, bool tls) {
  auto impl = std::make_shared<WsImpl<Stream>>(std::move(stream));
  impl->tls = tls;
  impl->peer = std::move(peer);
  auto [ec] = co_await impl->ws().async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;  // the client went away during the upgrade: no session
  impl->start();
  struct Closer {
    std::shared_ptr<WsImpl<Stream>> impl;
    ~Closer() { impl->close_now(); }
  } closer{impl};
  co_await upgrade->session(WsSocket(impl));
  co_await impl->linger_after_close();
}

}  // namespace server
