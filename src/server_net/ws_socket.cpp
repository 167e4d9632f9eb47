#include "server_net/ws_socket.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "server_net/ws_socket_impl.h"
#include "support/log.h"

namespace server {

namespace ws_detail {
WsFrame frame_from_error(const boost::system::error_code& ec, const websocket::close_reason& reason) {
  WsFrame f;
  if (ec == websocket::error::closed) {
    f.kind = WsFrame::Kind::close;
    if (reason.code != websocket::close_code::none) {
      f.close_code = static_cast<std::uint16_t>(reason.code);
      f.close_reason = std::string(reason.reason.data(), reason.reason.size());
    }
  } else if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) {
    f.kind = WsFrame::Kind::end;
  } else {
    f.kind = WsFrame::Kind::error;
    f.data = ec.message();
  }
  return f;
}
}  // namespace ws_detail

std::string WsFrame::describe_close() const {
  if (!close_code) return "no close code";
  return "code " + std::to_string(*close_code) + ", reason \"" + support::escape(close_reason) + "\"";
}

namespace {
boost::asio::awaitable<WsFrame> no_frame() { co_return WsFrame{}; }
}  // namespace

// The connection's own read, not wrapped in another coroutine: a read is one coroutine frame.
boost::asio::awaitable<WsFrame> WsSocket::read() {
  if (!impl_) return no_frame();
  return impl_->read();
}

std::optional<WsFrame> WsSocket::try_read_ready() {
  if (!impl_) return std::nullopt;
  return impl_->try_read_ready();
}

boost::asio::awaitable<support::Status> WsSocket::send_text(std::string text) {
  if (!impl_) co_return support::fail("socket closed");
  co_return co_await impl_->send(false, boost::asio::buffer(text));
}

boost::asio::awaitable<support::Status> WsSocket::send_text(std::shared_ptr<const std::string> text) {
  if (!impl_ || !text) co_return support::fail("socket closed");
  co_return co_await impl_->send(false, boost::asio::buffer(*text));
}

boost::asio::awaitable<support::Status> WsSocket::send_binary(std::shared_ptr<const std::vector<std::uint8_t>> data) {
  if (!impl_ || !data) co_return support::fail("socket closed");
  co_return co_await impl_->send(true, boost::asio::buffer(*data));
}

boost::asio::awaitable<support::Status> WsSocket::send_close() {
  if (!impl_) co_return support::fail("socket closed");
  co_return co_await impl_->send_close();
}

void WsSocket::close_now() {
  if (impl_) impl_->close_now();
}

bool WsSocket::tls() const { return impl_ && impl_->tls; }

std::optional<PeerAddress> WsSocket::peer() const { return impl_ ? impl_->peer : std::nullopt; }

HttpResponse accept_websocket(std::function<boost::asio::awaitable<void>(WsSocket)> session) {
  HttpResponse r;
  r.status = 101;
  r.upgrade = std::make_shared<WsUpgrade>(WsUpgrade{std::move(session)});
  return r;
}

}  // namespace server
