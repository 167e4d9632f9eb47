// An upgraded WebSocket connection, plain or over TLS, as sessions use it. The socket reads
// ahead into a small queue of frames, so a reader can take frames that have already arrived
// without waiting (folding of pointer messages needs that). One task reads; one task at a
// time writes; both run on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_net/http_message.h"
#include "support/result.h"

namespace server {

inline constexpr std::size_t kWsMaxMessageBytes = 4 * 1024 * 1024;

struct WsFrame {
  enum class Kind {
    text,    // data: the message
    binary,  // data: the message
    close,   // the peer sent a close frame; close_code/close_reason when it carried them
    error,   // reading failed; data: the error's text
    end,     // the stream ended without a close frame
  };
  Kind kind = Kind::end;
  std::string data;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;

  // "code 1000, reason \"bye\"" or "no close frame payload"; outside text escaped.
  std::string describe_close() const;
};

class WsSocket {
 public:
  struct Impl;
  explicit WsSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  WsSocket() = default;

  // The next frame, waiting when none has arrived. After close, error or end every further
  // read gives end.
  boost::asio::awaitable<WsFrame> read();
  // A frame that has already been read off the socket, without waiting.
  std::optional<WsFrame> try_read_ready();

  boost::asio::awaitable<support::Status> send_text(std::string text);
  // A text shared with other connections (a broadcast push), sent without a copy.
  boost::asio::awaitable<support::Status> send_text(std::shared_ptr<const std::string> text);
  boost::asio::awaitable<support::Status> send_binary(std::shared_ptr<const std::vector<std::uint8_t>> data);
  // A close frame without code or reason.
  boost::asio::awaitable<support::Status> send_close();

  // Closes the underlying socket at once: a pending read ends with an error, writes fail.
  void close_now();

  bool tls() const;
  std::optional<PeerAddress> peer() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};

// What a WebSocket route answers to accept the upgrade: the server completes the handshake
// (101) and then runs `session` on the connection's task.
struct WsUpgrade {
  std::function<boost::asio::awaitable<void>(WsSocket)> session;
};

HttpResponse accept_websocket(std::function<boost::asio::awaitable<void>(WsSocket)> session);

}  // namespace server
