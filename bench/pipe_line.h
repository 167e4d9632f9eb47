// Pieces the hand-off benchmarks share: a helper link that writes its lines into a pipe, the
// pipe with a reader of whole lines, a FIFO that a relay helper copies its lines into, a bare
// writer thread, the median of the samples, and the reference they are measured beside (one
// line handed to the writer thread, written into a bare pipe and read back).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "virtual_hid/virtual_hid.h"

namespace bench_pipe {

// A helper link that writes each line to a file descriptor, as the real helper's pipe takes it.
struct FdLink final : virtual_hid::HelperLink {
  int fd;
  explicit FdLink(int f) : fd(f) {}
  bool send_line(std::string_view line) override {
    std::string out(line);
    out += '\n';
    return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
  std::optional<bool> running() override { return true; }
};

// Reads from `fd` until `lines` line feeds arrived.
inline void read_lines(int fd, int lines) {
  char buf[512];
  while (lines > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    lines -= static_cast<int>(std::count(buf, buf + n, '\n'));
  }
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { (void)::pipe2(fds, O_CLOEXEC); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds[0] >= 0; }
  void read_lines(int lines) const { bench_pipe::read_lines(fds[0], lines); }
};

// The sample at fraction p (0.5: the median) of the sorted samples.
inline double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

inline void report_p50(benchmark::State& st, std::vector<double>& samples) {
  if (!samples.empty()) st.counters["p50_us"] = percentile(samples, 0.5);
}

// A FIFO in a fresh temporary folder, opened for reading without blocking, that a relay helper
// (tests/fixtures/fake_helper.sh in "relay" mode) copies its input into.
struct Fifo {
  std::filesystem::path dir;
  std::filesystem::path path;
  int fd = -1;
  std::string buffered;

  Fifo() {
    char tmpl[] = "/tmp/orbalune-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    path = dir / "lines";
    if (::mkfifo(path.c_str(), 0600) == 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Waits for the next whole line; false after 2 s without one.
  bool read_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        buffered.erase(0, nl + 1);
        return true;
      }
      if (fd < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// A bare writer thread: lines handed to it through a mutex and a condition variable go to
// `sink` on its own thread, in order. The destructor writes what is queued, then joins.
class WriterThread {
 public:
  explicit WriterThread(std::function<void(std::string&)> sink)
      : sink_(std::move(sink)), thread_([this] { run(); }) {}
  ~WriterThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_ && queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      sink_(next);
    }
  }

  std::function<void(std::string&)> sink_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// The reference: `line` handed to a writer thread that writes it into a bare pipe, read back
// by the caller; its median goes out as "p50_us".
inline void line_through_thread_and_pipe(benchmark::State& st, const std::string& line) {
  Pipe pipe;
  if (!pipe.ok()) {
    st.SkipWithError("no pipe");
    return;
  }
  std::vector<double> samples;
  {
    WriterThread writer([&](std::string& next) {
      next += '\n';
      (void)::write(pipe.fds[1], next.data(), next.size());
    });
    for (auto _ : st) {
      auto start = std::chrono::steady_clock::now();
      writer.push(line);
      pipe.read_lines(1);
      samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  report_p50(st, samples);
  st.SetItemsProcessed(st.iterations());
}

}  // namespace bench_pipe
