// A camera frame reader's wait from its connect to its first frame (accept, the owner check of
// its socket, registration, the next frame), while the machine holds 16,000 idle TCP sockets
// (8,000 loopback connections), beside the same with none, in alternating rounds of the same
// run. Frames are published every 20 µs throughout, so both wait the same for the next one.
// "x_none" is the median wait with the idle sockets over the median without (goal: at most
// 1.5; the program exits non-zero when it is missed). The idle sockets need the descriptor
// limit raised, which the benchmark does for itself. Run it inside a private network namespace
// (unshare -n) with loopback up.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "virtual_camera/virtual_camera_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIdleSockets = 16'000;
constexpr int kRounds = 8;
constexpr int kReadersPerRound = 250;
constexpr auto kFramePeriod = std::chrono::microseconds(20);


sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Listens on a free loopback port (set in `port`).
int listen_any(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(listen_any(port));
  return port;
}

// Closed with a reset: no TIME_WAIT entry is left behind to pile up over the iterations.
void close_at_once(int fd) {
  linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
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

// `count` idle TCP sockets: both ends of count / 2 loopback connections.
class IdleSockets {
 public:
  explicit IdleSockets(int count) {
    if (count == 0) return;
    std::uint16_t port = 0;
    const int listener = listen_any(port);
    if (listener < 0) {
      error_ = "no listener for the idle sockets";
      return;
    }
    for (int i = 0; i < count / 2; ++i) {
      const int client = connect_to(port);
      const int server = client < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || server < 0) {
        error_ = "only " + std::to_string(fds_.size()) + " idle sockets could be opened";
        if (client >= 0) ::close(client);
        break;
      }
      fds_.push_back(client);
      fds_.push_back(server);
    }
    ::close(listener);
  }
  ~IdleSockets() {
    for (int fd : fds_) close_at_once(fd);
  }
  const std::string& error() const { return error_; }

 private:
  std::vector<int> fds_;
  std::string error_;
};

// Raises the descriptor limit to at least `n` (the hard one too where this process may).
bool allow_descriptors(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  if (limit.rlim_max < n) limit.rlim_max = n;
  limit.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The frame server on a runtime thread of its own, with a publisher of a small frame every
// kFramePeriod.
class ServerRig {
 public:
  ServerRig() {
    options_.port = free_port();
    bridge_.serve(io_.get_executor(), options_);
    publisher_ = std::thread([this] {
      ::prctl(PR_SET_TIMERSLACK, 1UL);  // its short sleeps end on time
      const std::vector<std::uint8_t> pixels(2 * 2 * 4, 0x5A);
      while (publishing_) {
        (void)bridge_.publish_frame(2, 2, pixels);
        std::this_thread::sleep_for(kFramePeriod);
      }
    });
    // Once the server listens, one reader served before any timing.
    int warm = -1;
    for (int i = 0; i < 1000 && warm < 0; ++i) {
      warm = connect_to(options_.port);
      if (warm < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::uint8_t> first(kFirstFrame);
    serving_ = warm >= 0 && read_exact(warm, first.data(), first.size());
    if (warm >= 0) close_at_once(warm);
  }
  ~ServerRig() {
    publishing_ = false;
    publisher_.join();
    bridge_.shut_down();
    work_.reset();
    io_.stop();
    runner_.join();
  }
  bool serving() const { return serving_; }

  // The waits of `n` readers one after the other, in nanoseconds, added to `waits`; false when
  // a reader got no frame.
  bool measure(int n, std::vector<double>& waits) {
    std::vector<std::uint8_t> first(kFirstFrame);
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      const int reader = connect_to(options_.port);
      const bool got = reader >= 0 && read_exact(reader, first.data(), first.size());
      const auto end = Clock::now();
      if (reader >= 0) close_at_once(reader);
      if (!got) return false;
      waits.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    return true;
  }

 private:
  static constexpr std::size_t kFirstFrame = virtual_camera::kFrameHeaderBytes + 2 * 2 * 4;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
  virtual_camera::CameraBridge bridge_{{}};
  virtual_camera::FrameServer::Options options_;
  std::atomic<bool> publishing_{true};
  std::thread publisher_;
  bool serving_ = false;
};

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Each iteration is one round: readers without idle sockets, then 16,000 idle sockets opened,
// readers with them, and the sockets closed again; the rounds alternate the two so that both
// see the same machine load. The time is the mean wait with the idle sockets; the counters give
// both medians and their ratio (medians: a load spike on a shared machine moves a mean far more).
void BM_ConnectToFirstFrame(benchmark::State& state) {
  if (!allow_descriptors(static_cast<rlim_t>(kIdleSockets) + 1024)) {
    state.SkipWithError("the descriptor limit cannot be raised");
    return;
  }
  ServerRig rig;
  if (!rig.serving()) {
    state.SkipWithError("the frame server served no reader");
    return;
  }
  std::vector<double> none, idle;
  for (auto _ : state) {
    if (!rig.measure(kReadersPerRound, none)) {
      state.SkipWithError("a reader got no frame");
      break;
    }
    IdleSockets sockets(kIdleSockets);
    if (!sockets.error().empty()) {
      state.SkipWithError(sockets.error().c_str());
      break;
    }
    const std::size_t before = idle.size();
    if (!rig.measure(kReadersPerRound, idle)) {
      state.SkipWithError("a reader got no frame");
      break;
    }
    double total = 0;
    for (std::size_t i = before; i < idle.size(); ++i) total += idle[i];
    state.SetIterationTime(total / kReadersPerRound / 1e9);
  }
  if (none.empty() || idle.empty()) return;
  const double none_median = median(none);
  const double idle_median = median(idle);
  state.counters["readers"] = static_cast<double>(idle.size());
  state.counters["none_median_us"] = none_median / 1000;
  state.counters["idle_median_us"] = idle_median / 1000;
  state.counters["x_none"] = idle_median / none_median;
}

BENCHMARK(BM_ConnectToFirstFrame)->Iterations(kRounds)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCH_MAIN_REPEATED(3, bench::bound("camera reader connect → first frame, 16,000 idle TCP sockets on the machine",
                                    bench::counter_of("BM_ConnectToFirstFrame", "x_none"),
                                    "the same with none, alternating rounds (medians)", 1.5, "×"))
