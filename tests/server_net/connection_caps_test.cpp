// The connection book on real sockets on the loopback network: past its peer's share of
// waiting connections the newest is closed at once, at the waiting cap the peer that holds the
// most loses its oldest waiting connection while a newcomer from elsewhere is served, a
// kept-alive connection between requests counts as waiting, and at the connection cap or when
// accepting runs out of descriptors the connection that has made no progress longest makes
// room, even one in the middle of an answer its peer does not read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/common.h"
#include "server_net/harness.h"
#include "server_net/connection_book.h"

namespace {

namespace asio = boost::asio;
using server::HttpRequest;
using server::HttpResponse;

// Asks the server to close after its answer, so that the connection does not wait for a next
// request in the book.
const harness::Request kHello{.target = "/hello", .headers = {{"Host", "127.0.0.1"}, {"Connection", "close"}}};

// An answer much larger than what the kernel buffers of both ends hold.
constexpr std::size_t kHugeAnswer = 16 * 1024 * 1024;
const std::string kGetBig = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A plain listener on 127.0.0.1 with its own book.
class BookedServer {
 public:
  BookedServer(harness::Runtime& rt, std::shared_ptr<server::ConnectionBook> book) : book_(std::move(book)) {
    auto l = rt.run(server::TcpListener::bind("127.0.0.1:0"));
    if (!l) throw std::runtime_error(l.error());
    listener_ = *l;
    port_ = listener_.local_address()->port;
    server::HttpServerOptions options;
    options.book = book_;
    rt.spawn([](server::TcpListener l, server::HttpServerOptions options) -> asio::awaitable<void> {
      server::Router r;
      r.add({"GET", "/hello", server::sync_handler([](HttpRequest&) { return HttpResponse::text(200, "hello"); })});
      r.add({"GET", "/big", server::sync_handler([](HttpRequest&) {
               return HttpResponse::text(200, std::string(kHugeAnswer, 'b'));
             })});
      auto st = co_await server::serve_http(l, std::make_shared<const server::Router>(std::move(r)), options);
      EXPECT_TRUE(st) << st.error();
    }(listener_, options));
  }
  ~BookedServer() { listener_.close(); }
  std::uint16_t port() const { return port_; }
  server::ConnectionBook& book() { return *book_; }

 private:
  std::shared_ptr<server::ConnectionBook> book_;
  server::TcpListener listener_;
  std::uint16_t port_ = 0;
};

// A blocking TCP client socket from `source` (an address of the loopback network); -1 when it
// cannot be made or connected. `receive_buffer` (SO_RCVBUF) is set before connecting when given.
class Peer {
 public:
  Peer(const char* source, std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Peer(const Peer&) = delete;
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits until what the server sends has stopped arriving (the peer reads nothing, so the
  // server's write is stuck); false when it keeps arriving for kCapsPatience.
  bool wait_until_stuck() {
    int before = -1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int queued = 0;
      ::ioctl(fd_, FIONREAD, &queued);
      if (queued > 0 && queued == before) return true;
      before = queued;
    }
    return false;
  }
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // What arrives within `patience`; `ended` when the server closed the connection.
  struct Heard {
    std::string bytes;
    bool ended = false;
  };
  Heard listen(std::chrono::milliseconds patience, const std::string& until = "") {
    Heard h;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      timeval tv{0, 20000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        h.ended = true;
        return h;
      }
      if (n > 0) h.bytes.append(buf, static_cast<size_t>(n));
      if (!until.empty() && h.bytes.find(until) != std::string::npos) return h;
    }
    return h;
  }

 private:
  int fd_ = -1;
};

constexpr std::chrono::seconds kCapsPatience{10};
// How long a connection that should stay open is watched.
constexpr std::chrono::milliseconds kWatch{200};

TEST(ConnectionCaps, PastThePeersShareTheNewestIsClosedAndAtTheWaitingCapTheBusiestPeerMakesRoom) {
  harness::Runtime rt;
  BookedServer s(rt, server::ConnectionBook::create({.per_peer = 3, .waiting = 5, .connections = 64}));
  std::vector<Peer> idle;
  for (int i = 0; i < 3; ++i) idle.emplace_back("127.0.0.2", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting_from("127.0.0.2") == 3; }));
  Peer fourth("127.0.0.2", s.port());
  ASSERT_TRUE(fourth.ok());
  EXPECT_TRUE(fourth.listen(kCapsPatience).ended) << "past the peer's share";
  for (auto& p : idle) EXPECT_FALSE(p.listen(kWatch).ended) << "the ones before it stay";
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200) << "another peer is served";
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 3; }));

  // Two more peers fill the waiting cap; a newcomer from elsewhere is still served, and the
  // peer that holds the most loses the connection that has waited longest.
  idle.emplace_back("127.0.0.3", s.port());
  idle.emplace_back("127.0.0.4", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 5; }));
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200) << "at the waiting cap";
  EXPECT_TRUE(idle[0].listen(kCapsPatience).ended) << "the busiest peer's oldest";
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i].listen(kWatch).ended) << i;
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 4; }));

  // A peer whose request came in full is no longer waiting.
  Peer asking("127.0.0.2", s.port());
  ASSERT_TRUE(asking.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto heard = asking.listen(kCapsPatience);
  EXPECT_NE(heard.bytes.find("\r\n\r\nhello"), std::string::npos) << heard.bytes;
}

TEST(ConnectionCaps, AKeptAliveConnectionBetweenRequestsIsWaiting) {
  harness::Runtime rt;
  BookedServer s(rt, server::ConnectionBook::create({.per_peer = 1, .waiting = 8, .connections = 8}));
  const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Peer kept("127.0.0.2", s.port());
  ASSERT_TRUE(kept.send(request));
  EXPECT_NE(kept.listen(kCapsPatience, "hello").bytes.find("hello"), std::string::npos);
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting_from("127.0.0.2") == 1; }));
  Peer second("127.0.0.2", s.port());
  EXPECT_TRUE(second.listen(kCapsPatience).ended) << "the kept-alive one holds the peer's share";
  ASSERT_TRUE(kept.send(request));
  auto again = kept.listen(kCapsPatience, "hello");
  EXPECT_NE(again.bytes.find("hello"), std::string::npos) << "and is served when it asks again";
}

// The open-file limit of this process, lowered for a while.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A peer that asks for the big answer and reads none of it; the server's write is stuck once
// this returns.
Peer stuck_reader(const char* source, std::uint16_t port) {
  Peer p(source, port, 4096);
  EXPECT_TRUE(p.ok());
  EXPECT_TRUE(p.send(kGetBig));
  EXPECT_TRUE(p.wait_until_stuck()) << "the answer kept coming";
  return p;
}

TEST(ConnectionCaps, AtTheConnectionCapTheConnectionThatMadeNoProgressLongestMakesRoom) {
  harness::Runtime rt;
  BookedServer s(rt, server::ConnectionBook::create({.per_peer = 100, .waiting = 100, .connections = 4}));
  std::vector<Peer> peers;
  peers.push_back(stuck_reader("127.0.0.2", s.port()));
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().connections() == 1 && s.book().waiting() == 0; }));
  for (int i = 0; i < 3; ++i) peers.emplace_back("127.0.0.3", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().connections() == 4; }));

  // A newcomer at the cap: the connection stuck in its answer has made no progress longest,
  // though it waits for nothing.
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200);
  EXPECT_TRUE(peers[0].listen(kCapsPatience, "\r\n\r\nnever").ended) << "the stuck one";
  for (std::size_t i = 1; i < peers.size(); ++i) EXPECT_FALSE(peers[i].listen(kWatch).ended) << i;
  // The next one in turn, once the book is full again: the idle connection that came first.
  peers.emplace_back("127.0.0.3", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().connections() == 4; }));
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200);
  EXPECT_TRUE(peers[1].listen(kCapsPatience).ended);
  for (std::size_t i = 2; i < peers.size(); ++i) EXPECT_FALSE(peers[i].listen(kWatch).ended) << i;
}

TEST(ConnectionCaps, OutOfDescriptorsTheConnectionThatMadeNoProgressLongestMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer that comes with it checks dynamic types through a pipe;
  // in a process that is out of descriptors that check fails and reports objects as broken.
  // The same choice at the connection cap is tested above.
  GTEST_SKIP() << "needs a build without the sanitizers: their own checks need descriptors";
#endif
  fixtures::LogCapture logs;
  harness::Runtime rt;
  BookedServer s(rt, server::ConnectionBook::create({.per_peer = 1000, .waiting = 1000, .connections = 1000}));
  const std::string line =
      "[brisquell] accept failed: Too many open files; closing the connections that made no progress longest";
  std::vector<Peer> idle;
  // Stuck in the middle of its answer, not waiting: it goes first all the same.
  Peer stuck = stuck_reader("127.0.0.3", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().connections() == 1 && s.book().waiting() == 0; }));
  {
    // This process holds both ends: each peer costs two descriptors, so the server runs out
    // after about twenty.
    LoweredFileLimit limit(open_descriptors() + 40);
    ASSERT_TRUE(limit.ok());
    // Kept for the peer that finds no descriptor left: then the server takes the last one and
    // this one is given up for the peer, so that it is the server that runs out.
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spare, 0);
    for (int i = 0; i < 60 && !logs.contains(line); ++i) {
      Peer p("127.0.0.2", s.port());
      if (!p.ok() && spare >= 0) {
        ::close(std::exchange(spare, -1));
        p = Peer("127.0.0.2", s.port());
      }
      if (!p.ok()) break;
      idle.push_back(std::move(p));
      // Each peer in turn is accepted (or found the descriptors gone) before the next comes.
      fixtures::eventually([&] { return s.book().waiting() == idle.size() || logs.contains(line); });
    }
    ASSERT_TRUE(logs.wait_contains(line, kCapsPatience));
    EXPECT_TRUE(stuck.listen(kCapsPatience, "\r\n\r\nnever").ended) << "the one stuck in its answer";
    EXPECT_FALSE(idle.back().listen(kWatch).ended) << "the newest was accepted in its place";
    if (spare >= 0) ::close(spare);
  }
  EXPECT_FALSE(logs.contains("retrying in 1 second")) << "no idle second for anybody";
  idle.clear();
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200);
}

}  // namespace
