// Start-up of the real program: brisquell-desktop --headless from its spawn until its first
// answer to GET / on the plain listener, beside the same binary exiting at once (an
// ORBALUNE_HOST it refuses before anything starts: the dynamic loader, the libraries' own
// start-up and the program's first lines, nothing more). The bare exit is also the loading
// time (goal: at most 20 ms); the first answer's goal is at most twice the bare exit. Each
// start gets a fresh configuration folder. Run it inside a private network namespace
// (unshare -n) with loopback up.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A loopback port whose next three are free as well (the listeners take a block of ports).
std::uint16_t free_port_block() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<int> held;
    std::uint16_t first = 0;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(i == 0 ? 0 : static_cast<std::uint16_t>(first + i));
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (ok && i == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        first = ntohs(a.sin_port);
        ok = first < 65530;
      }
      held.push_back(fd);
    }
    for (int fd : held) ::close(fd);
    if (ok) return first;
  }
  return 0;
}

// A fresh home for one start: the configuration folder, the simulated platform's journal.
struct Home {
  fs::path dir;
  Home() {
    char pattern[] = "/tmp/orbalune-bench-start-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

pid_t spawn(const Home& home, const std::string& host, std::uint16_t port) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.dir.string(),
      "ORBALUNE_CONFIG_DIR=" + (home.dir / "config").string(),
      "ORBALUNE_PLATFORM_JOURNAL=" + (home.dir / "journal.jsonl").string(),
      "ORBALUNE_HOST=" + host,
      "ORBALUNE_PORT=" + std::to_string(port),
      "USBMUXD_SOCKET_ADDRESS=UNIX:" + (home.dir / "no-usbmuxd").string(),
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = ORBALUNE_DESKTOP, headless = "--headless";
  char* argv[] = {program.data(), headless.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One GET / on a fresh connection; true once a status line comes back.
bool answered(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    char buf[16];
    ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
         ::recv(fd, buf, sizeof buf, 0) >= 12 && std::string_view(buf, 5) == "HTTP/";
  }
  ::close(fd);
  return ok;
}

void BM_StartToFirstAnsweredGet(benchmark::State& st) {
  for (auto _ : st) {
    Home home;
    const std::uint16_t port = free_port_block();
    const auto start = Clock::now();
    const pid_t pid = spawn(home, "127.0.0.1", port);
    if (pid < 0) {
      st.SkipWithError("could not start the program");
      break;
    }
    bool up = false;
    while (Clock::now() - start < std::chrono::seconds(20)) {
      if ((up = answered(port))) break;
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto took = Clock::now() - start;
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    if (!up) {
      st.SkipWithError("the program answered no GET /");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void BM_BareExit(benchmark::State& st) {
  for (auto _ : st) {
    Home home;
    const auto start = Clock::now();
    const pid_t pid = spawn(home, "not-an-address", 0);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      st.SkipWithError("could not run the program");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(BM_StartToFirstAnsweredGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BareExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCH_MAIN(bench::ratio("start-up to the first answered GET /", bench::time_of("BM_StartToFirstAnsweredGet"),
                        "the same binary exiting at once", bench::time_of("BM_BareExit"), 2),
           bench::bound("loading: the binary exiting at once", bench::time_of("BM_BareExit"), "—", 20, "ms"))
