// Private to server_net: the Beast side of WsSocket, for plain and TLS streams.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server_net/ws_socket.h"

namespace server {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Frames read ahead of the session's reader.
inline constexpr std::size_t kReadAheadFrames = 16;
// How long a connection whose peer sent a close frame may take to finish the closing
// handshake (the peer closing its side) after its session ended; then the socket is closed.
inline constexpr std::chrono::seconds kCloseLinger{3};

using FrameChannel = asio::experimental::channel<void(boost::system::error_code, WsFrame)>;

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

  explicit WsImpl(Stream&& stream)
      : ws_(std::move(stream)), frames_(ws_.get_executor(), ws_detail::kReadAheadFrames), linger_(ws_.get_executor()) {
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
    boost::asio::co_spawn(ws_.get_executor(), pump(this->shared_from_this()), boost::asio::detached);
  }

  boost::asio::awaitable<WsFrame> read() override {
    if (finished_) co_return WsFrame{};
    auto [ec, frame] = co_await frames_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      finished_ = true;
      co_return WsFrame{};
    }
    note(frame);
    queue_pending_close();
    co_return frame;
  }

  std::optional<WsFrame> try_read_ready() override {
    if (finished_) return std::nullopt;
    std::optional<WsFrame> out;
    frames_.try_receive([&](boost::system::error_code ec, WsFrame f) {
      if (!ec) out = std::move(f);
    });
    if (out) note(*out);
    queue_pending_close();
    return out;
  }

  boost::asio::awaitable<support::Status> send(bool binary, boost::asio::const_buffer data) override {
    ws_.binary(binary);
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
    frames_.close();
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  void note(const WsFrame& f) {
    if (f.kind == WsFrame::Kind::close || f.kind == WsFrame::Kind::error || f.kind == WsFrame::Kind::end)
      finished_ = true;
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
    if (pending_close_ && frames_.try_send(boost::system::error_code{}, *pending_close_)) pending_close_.reset();
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<WsImpl> self) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    self->pumping_ = true;
    struct Done {
      WsImpl& impl;
      ~Done() {
        impl.pumping_ = false;
        impl.linger_.cancel();
      }
    } done{*self};
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, as_tuple(use_awaitable));
      // The close frame went to the session when it arrived; how the handshake ended after it
      // is nobody's business.
      if (ec && self->close_seen_) co_return;
      WsFrame frame;
      bool last = false;
      if (!ec) {
        frame.kind = self->ws_.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
        frame.data = boost::beast::buffers_to_string(buffer.data());
      } else {
        frame = ws_detail::frame_from_error(ec, self->ws_.reason());
        last = true;
      }
      auto [sec] = co_await self->frames_.async_send(boost::system::error_code{}, std::move(frame),
                                                     as_tuple(use_awaitable));
      if (sec || last) co_return;
    }
  }

  Ws ws_;
  ws_detail::FrameChannel frames_;
  boost::asio::steady_timer linger_;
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
