// Pieces the hand-off benchmarks share: a helper link that writes its lines into a pipe, the
// pipe with a reader of whole lines, the median of the samples, and the reference they are
// measured beside (one line handed to a writer thread through a mutex and a condition
// variable, written into a bare pipe and read back).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// The reference: `line` handed to a writer thread that writes it into a bare pipe, read back
// by the caller; its median goes out as "p50_us".
inline void line_through_thread_and_pipe(benchmark::State& st, const std::string& line) {
  Pipe pipe;
  if (!pipe.ok()) {
    st.SkipWithError("no pipe");
    return;
  }
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool stop = false;
  std::thread writer([&] {
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop && queue.empty()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      next += '\n';
      (void)::write(pipe.fds[1], next.data(), next.size());
    }
  });
  std::vector<double> samples;
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      queue.push_back(line);
    }
    ready.notify_one();
    pipe.read_lines(1);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  ready.notify_one();
  writer.join();
  report_p50(st, samples);
  st.SetItemsProcessed(st.iterations());
}

}  // namespace bench_pipe
