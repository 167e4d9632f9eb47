// Full HD frame messages from the camera bridge to one local reader of its frame server, one
// frame in flight at a time (the reader has the frame before the next is published), beside a
// bare loopback TCP copy of the same bytes with one new buffer per frame in the same run.
// Run it inside a private network namespace (unshare -n) with loopback up.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "bench/goals.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kMessage = 128 + std::size_t(kWidth) * kHeight * 4;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

bool read_exact(int fd, std::uint8_t* into, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void BM_FrameServerToOneReader(benchmark::State& state) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    virtual_camera::CameraBridge bridge({});
    virtual_camera::FrameServer::Options options;
    options.port = free_port();
    bridge.serve(io.get_executor(), options);
    const int reader = connect_to(options.port);
    while (bridge.diagnostics().connected_clients == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Bytes pixels(std::size_t(kWidth) * kHeight * 4, 0x5A);
    Bytes received(kMessage);
    for (auto _ : state) {
      while (!bridge.publish_frame(kWidth, kHeight, pixels)) std::this_thread::yield();
      if (!read_exact(reader, received.data(), received.size())) {
        state.SkipWithError("the reader was dropped");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
    ::close(reader);
    bridge.shut_down();
  }
  work.reset();
  io.stop();
  runner.join();
}

// The reference: the same bytes over a bare loopback connection, one new buffer per frame.
void BM_BareLoopbackCopy(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int reader = connect_to(ntohs(a.sin_port));
  const int writer = ::accept(listener, nullptr, nullptr);
  int one = 1;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Bytes pixels(std::size_t(kWidth) * kHeight * 4, 0x5A);
  Bytes received(kMessage);
  for (auto _ : state) {
    std::thread send([&] {
      Bytes message(kMessage);
      std::memcpy(message.data() + 128, pixels.data(), pixels.size());
      std::size_t sent = 0;
      while (sent < message.size()) {
        const ssize_t w = ::send(writer, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
      }
    });
    read_exact(reader, received.data(), received.size());
    send.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
  ::close(writer);
  ::close(reader);
  ::close(listener);
}

BENCHMARK(BM_BareLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameServerToOneReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCH_MAIN(bench::ratio("frame server → one reader, 8.3 MB full HD frame", bench::time_of("BM_FrameServerToOneReader"),
                        "blocking loopback copy of the same bytes", bench::time_of("BM_BareLoopbackCopy"), 1.2))
