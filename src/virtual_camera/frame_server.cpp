#include "virtual_camera/frame_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "support/log.h"

namespace virtual_camera {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTag = "[orbalune-camera-bridge] ";
constexpr auto kWriteLimit = std::chrono::milliseconds(250);
constexpr auto kAcceptRetry = std::chrono::milliseconds(500);
constexpr std::uint32_t kBgra = 0x42475241;

using FrameChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FrameServer::Message)>;

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool admit_own_user(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// One reader: its socket and a thread of its own that writes it the newest frame with blocking
// sends. A full HD frame is far larger than the socket's buffer: a blocking send lets the kernel
// move it on as the reader drains it, where a non-blocking one would come back to the event
// loop for every buffer's worth (some 190 times a frame). The whole message must be written
// within kWriteLimit, or the reader is dropped.
class Slot {
 public:
  explicit Slot(tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(false, ec);
    if (!ec) socket_.non_blocking(false, ec);
    if (ec) {
      ended_ = true;
      return;
    }
    try {
      writer_ = std::thread([this] { write_frames(); });
    } catch (const std::system_error&) {
      ended_ = true;  // no thread: the reader is dropped with the next frame
    }
  }
  ~Slot() { finish(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Hands the writer the newest frame (one still waiting is replaced).
  void offer(const FrameServer::Message& message) {
    {
      std::lock_guard lock(mutex_);
      next_ = message;
    }
    wake_.notify_one();
  }
  bool ended() const { return ended_.load(); }

  // Ends the writer (a send under way returns at once) and joins it, then closes the socket.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    if (writer_.joinable()) writer_.join();
    socket_.close(ignored);
  }

 private:
  void write_frames() {
    ::pthread_setname_np(::pthread_self(), "orbalune-frames");
    const int fd = socket_.native_handle();
    for (;;) {
      FrameServer::Message message;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return closing_ || next_; });
        if (closing_) break;
        message = std::move(next_);
      }
      if (!write_all(fd, *message)) break;
    }
    // A reader that stalled or went away is told at once; its socket closes when it is dropped.
    ::shutdown(fd, SHUT_RDWR);
    ended_ = true;
  }

  // The whole message within kWriteLimit; false when it stalled or the connection ended.
  static bool write_all(int fd, const std::vector<std::uint8_t>& message) {
    const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
    std::size_t sent = 0;
    while (sent < message.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const timeval limit{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
      if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
      const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EAGAIN: the time ran out
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  tcp::socket socket_;
  std::mutex mutex_;
  std::condition_variable wake_;
  FrameServer::Message next_;
  bool closing_ = false;
  std::atomic<bool> ended_{false};
  std::thread writer_;  // last: it starts once everything above is made
};

class Server final : public FrameServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor ex, Options options, Hooks hooks)
      : strand_(asio::make_strand(ex)),
        options_(std::move(options)),
        hooks_(std::move(hooks)),
        frames_(strand_, 2),
        acceptor_(strand_) {
    if (!options_.admit) options_.admit = admit_own_user;
    if (!options_.owner) options_.owner = tcp_socket_owner;
  }

  void begin() {
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
  }

  bool offer(Message message) override {
    return frames_.try_send(boost::system::error_code{}, std::move(message));
  }

  void stop() override {
    frames_.close();
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      for (const auto& check : self->checks_) check->cancel();  // those readers are refused
      std::vector<std::shared_ptr<Slot>> readers;
      {
        std::lock_guard lock(self->clients_mutex_);
        readers.swap(self->clients_);
      }
      for (auto& slot : readers) slot->finish();
    });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Server> self) {
    const tcp::endpoint where(asio::ip::address_v4::loopback(), self->options_.port);
    boost::system::error_code ec;
    self->acceptor_.open(where.protocol(), ec);
    if (!ec) self->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) self->acceptor_.bind(where, ec);
    if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      support::log_line(kTag, "Could not bind to 127.0.0.1:" + std::to_string(self->options_.port) + ": " + ec.message());
      self->frames_.close();
      if (self->hooks_.bind_failed) self->hooks_.bind_failed();
      co_return;
    }
    const std::uint16_t local_port = self->acceptor_.local_endpoint(ec).port();
    if (self->hooks_.listening) self->hooks_.listening(local_port);
    asio::co_spawn(self->strand_, pump(self), asio::detached);
    for (;;) {
      auto [accept_error, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!self->acceptor_.is_open()) co_return;
      if (accept_error) {
        support::log_line(kTag, "Accept error: " + accept_error.message());
        asio::steady_timer wait(self->strand_, kAcceptRetry);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // The reader's owner check runs beside this loop: however long it takes, the next
      // reader is accepted meanwhile.
      asio::co_spawn(self->strand_, admit_reader(self, std::move(socket)), asio::detached);
    }
  }

  // The owner of the reader's socket, within its time limit (stop() ends the wait at once).
  asio::awaitable<support::Result<uid_t>> reader_owner(const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) co_return support::fail("the reader's address is unknown: " + ec.message());
    const auto ours = socket.local_endpoint(ec);
    if (ec) co_return support::fail("the reader's address is unknown: " + ec.message());
    if (!peer.address().is_v4() || !ours.address().is_v4()) co_return support::fail("the reader is not on IPv4");
    const TcpSocketEnds reader{peer.address().to_v4().to_uint(), peer.port(), ours.address().to_v4().to_uint(),
                               ours.port()};
    auto limit = std::make_shared<asio::steady_timer>(strand_, options_.owner_check_limit);
    checks_.insert(limit);
    // Named first: GCC 12 destroys temporaries of a co_await expression wrongly.
    auto racing = options_.owner(reader) || limit->async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await std::move(racing);
    checks_.erase(limit);
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return support::fail("no owner of " + describe(reader) + " within " +
                            std::to_string(options_.owner_check_limit.count()) + " ms");
  }

  static asio::awaitable<void> admit_reader(std::shared_ptr<Server> self, tcp::socket socket) {
    const support::Result<uid_t> owner = co_await self->reader_owner(socket);
    boost::system::error_code ec;
    if (!self->acceptor_.is_open()) {  // stopped meanwhile
      socket.close(ec);
      co_return;
    }
    if (!owner || !self->options_.admit(*owner)) {
      support::log_line(kTag, "Refused a frame reader of uid " +
                                  (owner ? std::to_string(*owner) : "unknown: " + support::escape(owner.error())));
      socket.close(ec);
      co_return;
    }
    auto slot = std::make_shared<Slot>(std::move(socket));
    std::lock_guard lock(self->clients_mutex_);
    self->clients_.push_back(std::move(slot));
    if (self->hooks_.clients_changed) self->hooks_.clients_changed(self->clients_.size());
  }

  // Only the newest queued frame goes on; every reader's slot gets it.
  static asio::awaitable<void> pump(std::shared_ptr<Server> self) {
    for (;;) {
      auto [ec, message] = co_await self->frames_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      while (self->frames_.try_receive([&](boost::system::error_code e, Message newer) {
        if (!e) message = std::move(newer);
      })) {
      }
      std::lock_guard lock(self->clients_mutex_);
      for (std::size_t i = 0; i < self->clients_.size();) {
        auto& slot = self->clients_[i];
        if (slot->ended()) {  // its writer has returned: the join is at once
          slot = self->clients_.back();
          self->clients_.pop_back();
          continue;
        }
        slot->offer(message);
        ++i;
      }
      if (self->hooks_.clients_changed) self->hooks_.clients_changed(self->clients_.size());
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  Options options_;
  Hooks hooks_;
  FrameChannel frames_;
  tcp::acceptor acceptor_;
  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<Slot>> clients_;
  // The time limits of the owner checks under way (on the strand only).
  std::set<std::shared_ptr<asio::steady_timer>> checks_;
};

}  // namespace

std::uint16_t frame_server_port(const char* setting) {
  if (!setting) return kFrameServerPort;
  std::string_view text(setting);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return kFrameServerPort;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kFrameServerPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : kFrameServerPort;
}

namespace {

bool valid_frame(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  return width >= 1 && width <= 4096 && height >= 1 && height <= 4096 &&
         pixels.size() == static_cast<std::size_t>(width) * height * 4;
}

// Writes the whole message into `out`, which holds exactly its size.
void write_message(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height,
                   std::span<const std::uint8_t> pixels) {
  const std::size_t length = pixels.size();
  std::memset(out.data(), 0, kFrameHeaderBytes);
  std::memcpy(out.data(), "NRAZ", 4);
  put32(out, 4, 1);
  put32(out, 8, width);
  put32(out, 12, height);
  put32(out, 16, width * 4);
  put32(out, 20, kBgra);
  put32(out, 48, static_cast<std::uint32_t>(length));
  std::memcpy(out.data() + kFrameHeaderBytes, pixels.data(), length);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> frame_message(std::uint32_t width, std::uint32_t height,
                                                       std::span<const std::uint8_t> pixels) {
  if (!valid_frame(width, height, pixels)) return std::nullopt;
  std::vector<std::uint8_t> out(kFrameHeaderBytes + pixels.size());
  write_message(out, width, height, pixels);
  return out;
}

std::shared_ptr<MessageBuffers> MessageBuffers::create(std::size_t keep) {
  return std::shared_ptr<MessageBuffers>(new MessageBuffers(keep));
}

std::shared_ptr<const std::vector<std::uint8_t>> MessageBuffers::message(std::uint32_t width, std::uint32_t height,
                                                                        std::span<const std::uint8_t> pixels) {
  if (!valid_frame(width, height, pixels)) return nullptr;
  std::unique_ptr<std::vector<std::uint8_t>> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
  buffer->resize(kFrameHeaderBytes + pixels.size());
  write_message(*buffer, width, height, pixels);
  std::weak_ptr<MessageBuffers> pool = weak_from_this();
  return std::shared_ptr<const std::vector<std::uint8_t>>(buffer.release(), [pool](const std::vector<std::uint8_t>* b) {
    auto* owned = const_cast<std::vector<std::uint8_t>*>(b);
    if (auto p = pool.lock()) return p->give_back(owned);
    delete owned;
  });
}

void MessageBuffers::give_back(std::vector<std::uint8_t>* buffer) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

std::shared_ptr<FrameServer> FrameServer::start(asio::any_io_executor executor, Options options, Hooks hooks) {
  auto server = std::make_shared<Server>(std::move(executor), std::move(options), std::move(hooks));
  server->begin();
  return server;
}

}  // namespace virtual_camera
