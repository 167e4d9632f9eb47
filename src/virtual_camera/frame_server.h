// The camera frame server: a TCP server on 127.0.0.1 that streams every new camera frame, as a
// frame message (a 128-byte header and BGRA pixels), to each local reader of the desktop's own
// user (or root), whose socket's owner it asks the kernel for as the reader connects. It never
// reads from a connection. Readers get only the newest frame, each written by a thread of the
// reader's own with blocking sends; one whose frame is not written within 250 ms is dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "support/result.h"
#include "virtual_camera/socket_owner.h"

namespace virtual_camera {

inline constexpr std::uint16_t kFrameServerPort = 35890;
inline constexpr std::size_t kFrameHeaderBytes = 128;

// The port from ORBALUNE_CAMERA_BRIDGE_PORT (decimal, 0..65535, an optional leading "+"), else
// 35890.
std::uint16_t frame_server_port(const char* setting);

// The frame message: "NRAZ", version 1, width, height, bytes per row, 'BGRA', data length,
// zeros elsewhere in the header, then the pixels; little-endian. Sizes must lie in 1..4096 and
// the pixels must be width * height * 4 bytes, else none.
std::optional<std::vector<std::uint8_t>> frame_message(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> pixels);

// Frame message buffers that come back for reuse once every reader is done with them, so a
// steady stream of frames writes into memory it already has instead of fresh pages.
class MessageBuffers : public std::enable_shared_from_this<MessageBuffers> {
 public:
  static std::shared_ptr<MessageBuffers> create(std::size_t keep = 4);
  // frame_message() into a buffer of the pool; the buffer returns when the last holder lets go.
  std::shared_ptr<const std::vector<std::uint8_t>> message(std::uint32_t width, std::uint32_t height,
                                                           std::span<const std::uint8_t> pixels);

 private:
  explicit MessageBuffers(std::size_t keep) : keep_(keep) {}
  void give_back(std::vector<std::uint8_t>* buffer);

  std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free_;
};

class FrameServer {
 public:
  using Message = std::shared_ptr<const std::vector<std::uint8_t>>;

  // What the server reports to its owner (under the owner's own lock).
  struct Hooks {
    std::function<void()> bind_failed;                    // the server stopped for good
    std::function<void(std::uint64_t)> clients_changed;   // the number of registered readers
    std::function<void(std::uint16_t)> listening;         // the bound port
  };
  struct Options {
    std::uint16_t port = kFrameServerPort;
    // Whether a reader's owner may see the camera; the default admits this user and root.
    std::function<bool(uid_t)> admit;
    // Finds the owner of a reader's socket (its ends as the reader sees them); the default asks
    // the kernel for that one socket (tcp_socket_owner). Each reader's check runs as a task of
    // its own beside the accept loop; a check without an answer within `owner_check_limit`
    // refuses the reader.
    std::function<boost::asio::awaitable<support::Result<uid_t>>(TcpSocketEnds reader)> owner;
    std::chrono::milliseconds owner_check_limit{1000};
  };

  // Starts listening on `executor`.
  static std::shared_ptr<FrameServer> start(boost::asio::any_io_executor executor, Options options, Hooks hooks);

  virtual ~FrameServer() = default;
  // Queues one frame message without waiting; false when 2 wait already or the server stopped.
  virtual bool offer(Message message) = 0;
  // Closes the listener, the queue and every reader.
  virtual void stop() = 0;
};

}  // namespace virtual_camera
