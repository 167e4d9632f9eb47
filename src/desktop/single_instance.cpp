#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "support/json.h"
#include "support/log.h"
#include "support/utf8.h"

namespace desktop {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using stream = asio::local::stream_protocol;

constexpr std::string_view kTag = "[orbalune] ";
constexpr const char* kInstanceDir = "instance";
constexpr const char* kLockFile = "lock";
constexpr const char* kSocketFile = "socket";
constexpr std::size_t kMessageLimit = 64 * 1024;
constexpr auto kExchangeLimit = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The socket's address: its path when it fits, else the same file reached through the open
// instance directory, whose /proc name is always short.
sockaddr_un socket_address(const std::filesystem::path& dir, int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / kSocketFile).string();
  if (path.size() >= sizeof(addr.sun_path))
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketFile;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// The instance directory: created owner-only, and refused unless it is a directory of this
// user that nobody else may enter.
support::Result<Fd> open_instance_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return support::fail("could not create " + folder.string() + ": " + ec.message());
  const std::filesystem::path dir = folder / kInstanceDir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return support::fail(errno_text("could not create " + dir.string()));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return support::fail(errno_text("could not open " + dir.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return support::fail(errno_text("could not read " + dir.string()));
  if (st.st_uid != ::geteuid()) return support::fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return support::fail(errno_text("could not make " + dir.string() + " private"));
  return fd;
}

// Sends the launch to the instance listening at `addr`: false when nobody listens there.
support::Result<bool> hand_over(const sockaddr_un& addr, const SecondLaunch& launch) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return support::fail(errno_text("could not create a socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return support::fail(errno_text("could not reach the running instance"));
  }
  if (!same_user(fd.get())) return support::fail("the running instance belongs to another user");
  const timeval limit{static_cast<time_t>(kExchangeLimit.count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const std::string message = encode_second_launch(launch) + "\n";
  for (std::size_t sent = 0; sent < message.size();) {
    const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return support::fail(errno_text("could not hand over to the running instance"));
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[16];
  while (reply.find('\n') == std::string::npos && reply.size() < sizeof(buffer)) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::fail(errno_text("the running instance did not answer"));
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (reply != "ok\n") return support::fail("the running instance did not take the hand-over");
  return true;
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  nlohmann::ordered_json j;
  j["args"] = nlohmann::ordered_json::array();
  for (const auto& a : launch.args) j["args"].push_back(support::utf8_lossy(a));
  j["cwd"] = support::utf8_lossy(launch.cwd);
  return support::dump_compact(j);
}

support::Result<SecondLaunch> decode_second_launch(std::string_view line) {
  auto parsed = support::parse_json_strict(line);
  if (!parsed) return support::fail(parsed.error());
  if (!parsed->is_object() || parsed->size() != 2) return support::fail("expected {\"args\",\"cwd\"}");
  auto args = parsed->find("args");
  auto cwd = parsed->find("cwd");
  if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string())
    return support::fail("expected {\"args\",\"cwd\"}");
  SecondLaunch launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return support::fail("expected text arguments");
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// ---- The first instance ------------------------------------------------------------------------

struct InstanceLock::Server {
  std::optional<stream::acceptor> acceptor;
  std::function<void(SecondLaunch)> on_launch;
  bool stopped = false;
};

namespace {

asio::awaitable<void> serve_launch(std::shared_ptr<InstanceLock::Server> server, stream::socket socket) {
  if (!same_user(socket.native_handle())) co_return;
  asio::streambuf buffer(kMessageLimit);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kExchangeLimit);
  auto read = co_await (asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() != 0) co_return;
  auto [error, size] = std::get<0>(read);
  if (error) co_return;
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size - 1);
  auto launch = decode_second_launch(line);
  if (!launch) {
    support::log_line(kTag, "ignored a second launch that could not be read: " + support::escape(launch.error()));
    co_return;
  }
  if (server->stopped) co_return;
  server->on_launch(std::move(*launch));
  static constexpr std::string_view kOk = "ok\n";
  auto written = co_await (asio::async_write(socket, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  (void)written;
}

asio::awaitable<void> accept_launches(std::shared_ptr<InstanceLock::Server> server) {
  while (!server->stopped && server->acceptor && server->acceptor->is_open()) {
    auto [error, socket] = co_await server->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (server->stopped) break;
    if (error) {
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: a pause, then on.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    asio::co_spawn(socket.get_executor(), serve_launch(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

InstanceLock::InstanceLock(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceLock::~InstanceLock() {
  stop();
  // The socket goes while the lock is still held, so it never outlives its holder on purpose.
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceLock::serve(asio::any_io_executor executor, std::function<void(SecondLaunch)> on_launch) {
  if (server_) return;
  server_ = std::make_shared<Server>();
  server_->on_launch = std::move(on_launch);
  const int fd = ::fcntl(listen_fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    support::log_line(kTag, errno_text("could not serve second launches"));
    return;
  }
  server_->acceptor.emplace(executor, stream(), fd);
  asio::co_spawn(executor, accept_launches(server_), asio::detached);
}

void InstanceLock::stop() {
  if (!server_ || server_->stopped) return;
  server_->stopped = true;
  boost::system::error_code ignored;
  if (server_->acceptor) server_->acceptor->close(ignored);
}

support::Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const SecondLaunch& launch,
                                                     std::chrono::milliseconds patience) {
  auto dir = open_instance_dir(folder);
  if (!dir) return support::fail(dir.error());
  const std::filesystem::path dir_path = folder / kInstanceDir;
  const std::filesystem::path socket_path = dir_path / kSocketFile;
  Fd lock(::openat(dir->get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return support::fail(errno_text("could not open " + (dir_path / kLockFile).string()));
  const sockaddr_un addr = socket_address(dir_path, dir->get());

  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First: whatever socket is there was left by an instance that is gone.
      if (::unlinkat(dir->get(), kSocketFile, 0) != 0 && errno != ENOENT)
        return support::fail(errno_text("could not remove the old " + socket_path.string()));
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!listener) return support::fail(errno_text("could not create a socket"));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return support::fail(errno_text("could not listen on " + socket_path.string()));
      (void)::fchmodat(dir->get(), kSocketFile, 0600, 0);
      if (::listen(listener.get(), 16) != 0) {
        const auto failure = errno_text("could not listen on " + socket_path.string());
        ::unlinkat(dir->get(), kSocketFile, 0);
        return support::fail(failure);
      }
      // The path as it was bound; an over-long one is reached through a descriptor of its own.
      return InstanceClaim(std::make_unique<InstanceLock>(lock.release(), listener.release(), socket_path));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return support::fail(errno_text("could not lock " + dir_path.string()));
    auto handed = hand_over(addr, launch);
    if (!handed) return support::fail(handed.error());
    if (*handed) return InstanceClaim(HandedOver{});
    // The holder is starting or ending: try again.
    if (std::chrono::steady_clock::now() >= until)
      return support::fail("another Orbalune instance holds " + dir_path.string() + " but does not answer");
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace desktop
