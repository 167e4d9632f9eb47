// The camera frame server with real local readers: the message layout, only the newest frame,
// the 250 ms write stall, a taken port, readers of other users and the owner check of each
// reader, which asks the kernel for that one socket and holds no other reader back.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "fixtures/common.h"
#include "virtual_camera/socket_owner.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using virtual_camera::CameraBridge;

using fixtures::eventually;

int connect_once(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Connects once the server listens (it starts listening on its own task).
int connect_to(std::uint16_t port) {
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = connect_once(port);
    if (fd < 0) std::this_thread::sleep_for(5ms);
  }
  return fd;
}

// Reads exactly n bytes; fewer when the connection ends or the read times out.
Bytes read_bytes(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

class FrameServer : public ::testing::Test {
 protected:
  FrameServer() : work_(io_.get_executor()) { runner_ = std::thread([this] { io_.run(); }); }
  ~FrameServer() override {
    bridge.reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Serves on `port` (0: any free one) and waits until it listens or gave up.
  void serve(std::uint16_t port = 0) {
    CameraBridge::Options options;
    bridge = std::make_unique<CameraBridge>(options);
    virtual_camera::FrameServer::Options server;
    server.port = port;
    server.admit = admit;
    server.owner = owner;
    server.owner_check_limit = owner_check_limit;
    bridge->serve(io_.get_executor(), server);
  }

  fixtures::LogCapture logs;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::unique_ptr<CameraBridge> bridge;
  std::function<bool(uid_t)> admit;  // the server's own rule when empty
  // The server's own owner query when empty.
  std::function<boost::asio::awaitable<support::Result<uid_t>>(virtual_camera::TcpSocketEnds)> owner;
  std::chrono::milliseconds owner_check_limit{1000};
};

// A listener on a free loopback port (set in `port`); -1 when it could not be made.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A free loopback port at the moment of asking.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

Bytes pixels(std::uint32_t w, std::uint32_t h, std::uint8_t fill) { return Bytes(std::size_t(w) * h * 4, fill); }

TEST(FrameMessage, TwoByTwoIs144Bytes) {
  const Bytes px = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto m = virtual_camera::frame_message(2, 2, px);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 144u);
  EXPECT_EQ(std::string(m->begin(), m->begin() + 4), "NRAZ");
  EXPECT_EQ(le32(*m, 4), 1u);
  EXPECT_EQ(le32(*m, 8), 2u);
  EXPECT_EQ(le32(*m, 12), 2u);
  EXPECT_EQ(le32(*m, 16), 8u);
  EXPECT_EQ(Bytes(m->begin() + 20, m->begin() + 24), (Bytes{0x41, 0x52, 0x47, 0x42}));
  EXPECT_EQ(Bytes(m->begin() + 24, m->begin() + 48), Bytes(24, 0));
  EXPECT_EQ(le32(*m, 48), 16u);
  EXPECT_EQ(Bytes(m->begin() + 52, m->begin() + 128), Bytes(76, 0));
  EXPECT_EQ(Bytes(m->begin() + 128, m->end()), px);

  EXPECT_FALSE(virtual_camera::frame_message(0, 2, {}));
  EXPECT_FALSE(virtual_camera::frame_message(2, 4097, pixels(2, 4097, 0)));
  EXPECT_FALSE(virtual_camera::frame_message(2, 2, Bytes(15)));
}

TEST(FrameServerPort, Setting) {
  EXPECT_EQ(virtual_camera::frame_server_port(nullptr), 35890);
  EXPECT_EQ(virtual_camera::frame_server_port("41000"), 41000);
  EXPECT_EQ(virtual_camera::frame_server_port("+0"), 0);
  EXPECT_EQ(virtual_camera::frame_server_port("65536"), 35890);
  EXPECT_EQ(virtual_camera::frame_server_port("12ab"), 35890);
  EXPECT_EQ(virtual_camera::frame_server_port(""), 35890);
}

TEST_F(FrameServer, AReaderGetsOnlyFramesPublishedAfterItCameAndOnlyTheNewest) {
  const std::uint16_t port = free_port();
  serve(port);
  // Frames without readers still count.
  ASSERT_TRUE(eventually([&] { return bridge->publish_frame(2, 2, pixels(2, 2, 9)); }));
  EXPECT_EQ(bridge->diagnostics().frames_published, 1u);
  const int reader = connect_to(port);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(eventually([&] { return bridge->diagnostics().connected_clients == 1; }));
  ASSERT_TRUE(bridge->publish_frame(2, 2, pixels(2, 2, 1)));
  Bytes first = read_bytes(reader, 144);
  ASSERT_EQ(first.size(), 144u);
  EXPECT_EQ(first[128], 1) << "never the frame from before it connected";

  // A burst: the reader gets the newest frame, not all of them in turn.
  int queued = 0;
  std::uint8_t newest = 0;
  for (std::uint8_t fill = 2; fill < 40; ++fill) {
    if (!bridge->publish_frame(2, 2, pixels(2, 2, fill))) continue;
    ++queued;
    newest = fill;
  }
  std::uint8_t last = 0;
  int received = 0;
  while (last != newest) {
    Bytes m = read_bytes(reader, 144);
    ASSERT_EQ(m.size(), 144u);
    EXPECT_GT(m[128], last) << "frames only get newer";
    last = m[128];
    ++received;
  }
  EXPECT_LE(received, queued);
  ::close(reader);
}

TEST_F(FrameServer, BadFramesAreRefusedAndCountNothing) {
  const std::uint16_t port = free_port();
  serve(port);
  ASSERT_TRUE(eventually([&] { return bridge->publish_frame(2, 2, pixels(2, 2, 0)); }));
  EXPECT_FALSE(bridge->publish_frame(0, 2, {}));
  EXPECT_FALSE(bridge->publish_frame(2, 4097, pixels(2, 4097, 0)));
  EXPECT_FALSE(bridge->publish_frame(2, 2, Bytes(15)));
  EXPECT_EQ(bridge->diagnostics().frames_published, 1u) << "refused frames count nothing";
}

TEST_F(FrameServer, AReaderThatNeverReadsIsDropped) {
  const std::uint16_t port = free_port();
  serve(port);
  ASSERT_TRUE(eventually([&] { return bridge->publish_frame(2, 2, pixels(2, 2, 0)); }));
  const int stuck = connect_to(port);
  int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(eventually([&] { return bridge->diagnostics().connected_clients == 1; }));
  // Full HD frames fill the socket buffers; a write then stalls and the reader goes.
  const Bytes frame = pixels(1920, 1080, 5);
  ASSERT_TRUE(eventually([&] {
    (void)bridge->publish_frame(1920, 1080, frame);
    std::this_thread::sleep_for(50ms);
    return bridge->diagnostics().connected_clients == 0;
  }));
  ::close(stuck);
}

TEST_F(FrameServer, ATakenPortStopsTheServerForGood) {
  std::uint16_t port = 0;
  const int holder = listen_loopback(port);
  ASSERT_GE(holder, 0);
  serve(port);
  ASSERT_TRUE(logs.wait_contains("[orbalune-camera-bridge] Could not bind to 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_TRUE(eventually([&] { return !bridge->diagnostics().is_running; }));
  EXPECT_FALSE(bridge->publish_frame(2, 2, pixels(2, 2, 0)));
  EXPECT_EQ(bridge->diagnostics().frames_published, 0u);
  ::close(holder);
}

TEST_F(FrameServer, AReaderOfAnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as uid 65534 needs root";
  const std::uint16_t port = free_port();
  serve(port);
  ASSERT_TRUE(eventually([&] { return bridge->publish_frame(2, 2, pixels(2, 2, 0)); }));
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) _exit(3);
    const int fd = connect_to(port);
    if (fd < 0) _exit(4);
    char go;
    (void)::read(to_child[0], &go, 1);  // frames are being published now
    char byte;
    const ssize_t r = ::recv(fd, &byte, 1, 0);
    _exit(r == 0 ? 0 : 5);  // closed without a byte
  }
  ::close(to_child[0]);
  ASSERT_TRUE(logs.wait_contains("[orbalune-camera-bridge] Refused a frame reader of uid 65534"));
  EXPECT_EQ(bridge->diagnostics().connected_clients, 0u);
  (void)bridge->publish_frame(2, 2, pixels(2, 2, 1));
  (void)::write(to_child[1], "g", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(to_child[1]);

  // The desktop's own user is served.
  const int own = connect_to(port);
  ASSERT_TRUE(eventually([&] { return bridge->diagnostics().connected_clients == 1; }));
  ASSERT_TRUE(bridge->publish_frame(2, 2, pixels(2, 2, 3)));
  EXPECT_EQ(read_bytes(own, 144).size(), 144u);
  ::close(own);
}

// A reader's end of a connection and the server's, as the owner query names them.
struct Connection {
  int reader = -1;
  int server = -1;
  virtual_camera::TcpSocketEnds reader_ends;
  ~Connection() {
    if (reader >= 0) ::close(reader);
    if (server >= 0) ::close(server);
  }
};

// A loopback connection to a listener of its own; `make_reader` makes the reader's socket.
std::unique_ptr<Connection> loopback_connection(const std::function<int()>& make_reader) {
  auto c = std::make_unique<Connection>();
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  if (listener < 0) return nullptr;
  c->reader = make_reader();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  if (c->reader < 0 || ::connect(c->reader, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(c->reader, reinterpret_cast<sockaddr*>(&from), &len) != 0) {
    ::close(listener);
    return nullptr;
  }
  c->server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  c->reader_ends = {INADDR_LOOPBACK, ntohs(from.sin_port), INADDR_LOOPBACK, port};
  return c;
}

int tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

support::Result<uid_t> ask_owner(const virtual_camera::TcpSocketEnds& ends) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, virtual_camera::tcp_socket_owner(ends), boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST(SocketOwner, TheRequestNamesExactlyOneSocket) {
  const virtual_camera::TcpSocketEnds ends{INADDR_LOOPBACK, 40001, 0x0A000002, 35890};
  const Bytes request = virtual_camera::socket_owner_request(ends, 7);
  ASSERT_EQ(request.size(), NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
  nlmsghdr header;
  inet_diag_req_v2 body;
  std::memcpy(&header, request.data(), sizeof header);
  std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
  EXPECT_EQ(header.nlmsg_len, request.size());
  EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST) << "a lookup of one socket, never a dump of the table";
  EXPECT_EQ(header.nlmsg_seq, 7u);
  EXPECT_EQ(body.sdiag_family, AF_INET);
  EXPECT_EQ(body.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(body.id.idiag_sport, htons(40001));
  EXPECT_EQ(body.id.idiag_dport, htons(35890));
  EXPECT_EQ(body.id.idiag_src[0], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(body.id.idiag_dst[0], htonl(0x0A000002));
  EXPECT_EQ(body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

// The kernel's answer for real loopback connections: the owner of the socket with exactly those
// ends, and a clear error for ends no open socket has.
TEST(SocketOwner, TheKernelNamesTheOwnerOfOneConnection) {
  const uid_t me = ::geteuid();
  // A socket made while this thread acts as uid 65534 (only root can).
  auto other_users_socket = [] {
    int fd = -1;
    std::thread([&fd] {
      ::setfsuid(65534);
      if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == 65534) fd = tcp_socket();
      ::setfsuid(0);
    }).join();
    return fd;
  };
  struct Case {
    const char* name;
    std::function<int()> make_reader;
    // Changes the connection or the ends asked about.
    std::function<virtual_camera::TcpSocketEnds(Connection&)> ask;
    std::optional<uid_t> owner;
    std::string error;  // with no owner: the error, with the ends in place of "{}"
    bool as_other_user = false;
  };
  const bool can_act_as_other_user = [&] {
    const int fd = other_users_socket();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }();
  auto reader_end = [](Connection& c) { return c.reader_ends; };
  const std::vector<Case> cases = {
      {"the reader's end", tcp_socket, reader_end, me, ""},
      {"the server's end",
       tcp_socket,
       [](Connection& c) {
         const auto& r = c.reader_ends;
         return virtual_camera::TcpSocketEnds{r.remote_address, r.remote_port, r.local_address, r.local_port};
       },
       me, ""},
      {"a reader of another user", other_users_socket, reader_end, uid_t{65534}, "", true},
      {"ends of no connection",
       tcp_socket,
       [](Connection& c) {
         auto e = c.reader_ends;
         e.remote_port = static_cast<std::uint16_t>(e.remote_port + 1);
         return e;
       },
       std::nullopt, "no TCP socket {}"},
      {"a reader end its owner closed",
       tcp_socket,
       [](Connection& c) {
         ::close(c.reader);
         c.reader = -1;
         return c.reader_ends;
       },
       std::nullopt, "the TCP socket {} is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_other_user && !can_act_as_other_user) {
      GTEST_LOG_(INFO) << "skipped: making a socket as uid 65534 needs root";
      continue;
    }
    auto connection = loopback_connection(c.make_reader);
    ASSERT_TRUE(connection);
    const auto ends = c.ask(*connection);
    const auto owner = ask_owner(ends);
    if (c.owner) {
      ASSERT_TRUE(owner) << owner.error();
      EXPECT_EQ(*owner, *c.owner);
    } else {
      ASSERT_FALSE(owner) << "uid " << *owner;
      std::string expected = c.error;
      expected.replace(expected.find("{}"), 2, virtual_camera::describe(ends));
      EXPECT_EQ(owner.error(), expected);
    }
  }
}

// One reader's owner check that has no answer yet holds no other reader back.
TEST_F(FrameServer, AReaderWaitingForItsOwnerCheckHoldsNoOtherBack) {
  std::atomic<int> checks{0};
  std::atomic<bool> first_answered{false};
  owner_check_limit = std::chrono::minutes(5);
  owner = [&](virtual_camera::TcpSocketEnds reader) -> boost::asio::awaitable<support::Result<uid_t>> {
    if (++checks == 1) {
      // No answer until the server gives up on it (at its stop).
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      auto [ec] = co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;
      first_answered = true;
    }
    co_return co_await virtual_camera::tcp_socket_owner(reader);
  };
  const std::uint16_t port = free_port();
  serve(port);
  const int waiting = connect_to(port);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(eventually([&] { return checks == 1; }));
  const int second = connect_to(port);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(eventually([&] { return bridge->diagnostics().connected_clients == 1; }));
  ASSERT_TRUE(bridge->publish_frame(2, 2, pixels(2, 2, 4)));
  EXPECT_EQ(read_bytes(second, 144).size(), 144u);
  EXPECT_FALSE(first_answered) << "the first reader's check was still waiting";
  ::close(second);
  ::close(waiting);
}

// A check without an answer in time refuses its reader, which is closed without a byte.
TEST_F(FrameServer, AnOwnerCheckWithoutAnAnswerInTimeRefusesTheReader) {
  owner_check_limit = std::chrono::milliseconds(50);
  owner = [](virtual_camera::TcpSocketEnds) -> boost::asio::awaitable<support::Result<uid_t>> {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return support::fail("cancelled: " + ec.message());
  };
  const std::uint16_t port = free_port();
  serve(port);
  const int reader = connect_to(port);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(logs.wait_contains("[orbalune-camera-bridge] Refused a frame reader of uid unknown: no owner of 127.0.0.1:"));
  EXPECT_TRUE(logs.contains(" -> 127.0.0.1:" + std::to_string(port) + " within 50 ms"));
  EXPECT_EQ(bridge->diagnostics().connected_clients, 0u);
  EXPECT_TRUE(read_bytes(reader, 1).empty()) << "closed without a byte";
  ::close(reader);
}

}  // namespace
