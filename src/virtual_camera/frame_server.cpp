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
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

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
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool admit_own_user(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// One reader's latest-frame slot.
struct Slot {
  explicit Slot(asio::any_io_executor ex, tcp::socket s) : socket(std::move(s)), changed(ex, 1) {}
  tcp::socket socket;
  Signal changed;
  FrameServer::Message value;  // touched on the server's strand only
  bool ended = false;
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
      std::lock_guard lock(self->clients_mutex_);
      for (auto& slot : self->clients_) {
        slot->changed.close();
        slot->socket.close(ignored);
      }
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
    auto slot = std::make_shared<Slot>(self->strand_, std::move(socket));
    std::lock_guard lock(self->clients_mutex_);
    self->clients_.push_back(slot);
    if (self->hooks_.clients_changed) self->hooks_.clients_changed(self->clients_.size());
    asio::co_spawn(self->strand_, client(slot), asio::detached);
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
        if (slot->ended) {
          slot = self->clients_.back();
          self->clients_.pop_back();
          continue;
        }
        slot->value = message;
        (void)slot->changed.try_send(boost::system::error_code{});
        ++i;
      }
      if (self->hooks_.clients_changed) self->hooks_.clients_changed(self->clients_.size());
    }
  }

  static asio::awaitable<void> client(std::shared_ptr<Slot> slot) {
    boost::system::error_code ec;
    slot->socket.set_option(tcp::no_delay(true), ec);
    asio::steady_timer limit(slot->socket.get_executor());
    for (;;) {
      auto [closed] = co_await slot->changed.async_receive(asio::as_tuple(asio::use_awaitable));
      if (closed) break;
      Message message = std::move(slot->value);
      if (!message) continue;
      limit.expires_after(kWriteLimit);
      auto outcome = co_await (asio::async_write(slot->socket, asio::buffer(*message), asio::as_tuple(asio::use_awaitable)) ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 1) break;  // the write stalled
      if (std::get<0>(std::get<0>(outcome))) break;
    }
    slot->ended = true;
    slot->socket.close(ec);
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
