// Connections that have not sent a whole request, on real sockets on the loopback network:
// the caps close the newest at once while a peer that behaves is still served, a kept-alive
// connection between requests counts as waiting, and when accepting runs out of descriptors
// the connection that has waited longest makes room.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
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
#include "server_net/waiting_connections.h"

namespace {

namespace asio = boost::asio;
using server::HttpRequest;
using server::HttpResponse;

// Asks the server to close after its answer, so that the connection does not wait for a next
// request in the book.
const harness::Request kHello{.target = "/hello", .headers = {{"Host", "127.0.0.1"}, {"Connection", "close"}}};

// A plain listener on 127.0.0.1 with its own book.
class Served {
 public:
  Served(harness::Runtime& rt, std::shared_ptr<server::WaitingConnections> book) : book_(std::move(book)) {
    auto l = rt.run(server::TcpListener::bind("127.0.0.1:0"));
    if (!l) throw std::runtime_error(l.error());
    listener_ = *l;
    port_ = listener_.local_address()->port;
    server::HttpServerOptions options;
    options.waiting = book_;
    rt.spawn([](server::TcpListener l, server::HttpServerOptions options) -> asio::awaitable<void> {
      server::Router r;
      r.add({"GET", "/hello", server::sync_handler([](HttpRequest&) { return HttpResponse::text(200, "hello"); })});
      auto st = co_await server::serve_http(l, std::make_shared<const server::Router>(std::move(r)), options);
      EXPECT_TRUE(st) << st.error();
    }(listener_, options));
  }
  ~Served() { listener_.close(); }
  std::uint16_t port() const { return port_; }
  server::WaitingConnections& book() { return *book_; }

 private:
  std::shared_ptr<server::WaitingConnections> book_;
  server::TcpListener listener_;
  std::uint16_t port_ = 0;
};

// A blocking TCP client socket from `source` (an address of the loopback network); -1 when it
// cannot be made or connected.
class Peer {
 public:
  Peer(const char* source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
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

constexpr std::chrono::seconds kPatience{10};
// How long a connection that should stay open is watched.
constexpr std::chrono::milliseconds kWatch{200};

TEST(ConnectionCaps, TheNewestPastACapIsClosedAndOthersAreServed) {
  harness::Runtime rt;
  Served s(rt, server::WaitingConnections::create({.per_peer = 3, .overall = 5}));
  std::vector<Peer> idle;
  for (int i = 0; i < 3; ++i) idle.emplace_back("127.0.0.2", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting_from("127.0.0.2") == 3; }));
  Peer fourth("127.0.0.2", s.port());
  ASSERT_TRUE(fourth.ok());
  EXPECT_TRUE(fourth.listen(kPatience).ended) << "past the peer's cap";
  for (auto& p : idle) EXPECT_FALSE(p.listen(kWatch).ended) << "the ones before it stay";
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200) << "another peer is served";
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 3; }));

  // Two more peers fill the book; then even a peer that behaves finds no room.
  idle.emplace_back("127.0.0.3", s.port());
  idle.emplace_back("127.0.0.4", s.port());
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 5; }));
  EXPECT_NE(harness::send(s.port(), kHello).status, 200) << "past the overall cap";
  idle.erase(idle.begin());  // one of them goes away
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 4; }));
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200);
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting() == 4; }));

  // A peer whose request came in full is no longer waiting.
  Peer asking("127.0.0.2", s.port());
  ASSERT_TRUE(asking.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  auto heard = asking.listen(kPatience);
  EXPECT_NE(heard.bytes.find("\r\n\r\nhello"), std::string::npos) << heard.bytes;
}

TEST(ConnectionCaps, AKeptAliveConnectionBetweenRequestsIsWaiting) {
  harness::Runtime rt;
  Served s(rt, server::WaitingConnections::create({.per_peer = 1, .overall = 8}));
  const std::string request = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Peer kept("127.0.0.2", s.port());
  ASSERT_TRUE(kept.send(request));
  EXPECT_NE(kept.listen(kPatience, "hello").bytes.find("hello"), std::string::npos);
  ASSERT_TRUE(fixtures::eventually([&] { return s.book().waiting_from("127.0.0.2") == 1; }));
  Peer second("127.0.0.2", s.port());
  EXPECT_TRUE(second.listen(kPatience).ended) << "the kept-alive one holds the peer's share";
  ASSERT_TRUE(kept.send(request));
  auto again = kept.listen(kPatience, "hello");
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

TEST(ConnectionCaps, OutOfDescriptorsTheLongestWaitingConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer that comes with it checks dynamic types through a pipe;
  // in a process that is out of descriptors that check fails and reports objects as broken.
  GTEST_SKIP() << "needs a build without the sanitizers: their own checks need descriptors";
#endif
  fixtures::LogCapture logs;
  harness::Runtime rt;
  Served s(rt, server::WaitingConnections::create({.per_peer = 1000, .overall = 1000}));
  const std::string line = "[brisquell] accept failed: Too many open files; closing the connections that waited longest";
  std::vector<Peer> idle;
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
    ASSERT_TRUE(logs.wait_contains(line, kPatience));
    EXPECT_TRUE(idle.front().listen(kPatience).ended) << "the one that waited longest";
    EXPECT_FALSE(idle.back().listen(kWatch).ended) << "the newest was accepted in its place";
    if (spare >= 0) ::close(spare);
  }
  EXPECT_FALSE(logs.contains("retrying in 1 second")) << "no idle second for anybody";
  idle.clear();
  EXPECT_EQ(harness::send(s.port(), kHello).status, 200);
}

}  // namespace
