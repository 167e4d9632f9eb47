// The remote keyboard's hot paths, each beside a reference measured in the same run:
//   - one "keyboard.event" (command-C) from its text through the client-message dispatcher and
//     the keyboard worker thread until both helper lines are read from the helper's pipe,
//     beside one line handed to another thread that writes it to a bare pipe;
//   - a 64-character text (128 lines) through tap_keyboard_sequence, beside write(2) of the
//     same 128 lines.
// The hand-off benchmarks report their median ("p50_us") as a counter.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "keyboard/keyboard.h"
#include "pipe_line.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "server_dispatch/dispatcher.h"
#include "support/random.h"
#include "virtual_hid/virtual_hid.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench_pipe::FdLink;
using bench_pipe::read_lines;
using bench_pipe::report_p50;

// A keyboard-mode helper that is the write end `fd` of a pipe.
virtual_hid::KeyboardClient::Starter link_to(int fd) {
  return [fd]() -> std::unique_ptr<virtual_hid::HelperLink> { return std::make_unique<FdLink>(fd); };
}

struct EmptyConfigDir {
  std::filesystem::path path;
  EmptyConfigDir() {
    char dir[] = "/tmp/orbalune-bench-keyboard-XXXXXX";
    if (::mkdtemp(dir) != nullptr) {
      path = dir;
      ::setenv("ORBALUNE_CONFIG_DIR", dir, 1);
    }
  }
  ~EmptyConfigDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::string kMessage = R"({"type":"keyboard.event","event":"key","key":"c","modifiers":["meta"]})";

void BM_KeyboardEventToHelperLines(benchmark::State& st) {
  EmptyConfigDir config;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    st.SkipWithError("no pipe");
    return;
  }
  server::CompanionState state = server::make_bare_state(support::new_token());
  auto attached = server::attach_features(state, {keyboard::feature({.start_helper = link_to(pipe_fds[1])})});
  if (!attached) {
    st.SkipWithError(attached.error().c_str());
    return;
  }
  server::RunContext ctx;
  ctx.state = state;
  const std::string token = support::new_token();
  state.lock_model()->devices_by_token[token] =
      server::Device{"sender", "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
  std::vector<double> samples;
  boost::asio::io_context runtime;
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : st) {
          auto start = Clock::now();
          co_await server::handle_client_message(ctx, token, kMessage, false);
          read_lines(pipe_fds[0], 2);
          samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      },
      boost::asio::detached);
  runtime.run();
  attached->stop();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  report_p50(st, samples);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_KeyboardEventToHelperLines)->UseRealTime();

// Reference: one line handed to a writer thread (mutex, condition variable) that writes it to
// a bare pipe, read back by the caller.
void BM_LineThroughThreadAndPipeReference(benchmark::State& st) {
  bench_pipe::line_through_thread_and_pipe(st, R"({"keys":[6],"modifiers":8,"type":"keyboard"})");
}
BENCHMARK(BM_LineThroughThreadAndPipeReference)->UseRealTime();

// 64 characters: 128 lines (each key pressed, then released).
std::vector<std::pair<std::uint8_t, std::uint8_t>> text_taps() {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> taps;
  for (int i = 0; i < 64; ++i) taps.emplace_back(i % 3 == 0 ? 2 : 0, static_cast<std::uint8_t>(0x04 + i % 26));
  return taps;
}

void BM_TextThroughTapSequence(benchmark::State& st) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto taps = text_taps();
  {
    virtual_hid::SharedKeyboardClient client(link_to(null_fd));
    for (auto _ : st) {
      if (client.tap_keyboard_sequence(taps) != taps.size()) st.SkipWithError("taps were lost");
    }
  }
  ::close(null_fd);
  st.SetItemsProcessed(st.iterations() * 128);
}
BENCHMARK(BM_TextThroughTapSequence);

void BM_RawWriteOfTheSameLinesReference(benchmark::State& st) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::string> lines;
  for (auto [m, u] : text_taps()) {
    lines.push_back(R"({"keys":[)" + std::to_string(u) + R"(],"modifiers":)" + std::to_string(m) + R"(,"type":"keyboard"})" "\n");
    lines.push_back(R"({"keys":[],"modifiers":0,"type":"keyboard"})" "\n");
  }
  for (auto _ : st) {
    for (const auto& l : lines) benchmark::DoNotOptimize(::write(null_fd, l.data(), l.size()));
  }
  ::close(null_fd);
  st.SetItemsProcessed(st.iterations() * 128);
}
BENCHMARK(BM_RawWriteOfTheSameLinesReference);

}  // namespace

BENCH_MAIN(bench::ratio("keyboard.event through the dispatcher and worker to both helper lines (p50)",
                        bench::counter_of("BM_KeyboardEventToHelperLines", "p50_us"),
                        "a line handed to a writer thread into a bare pipe (p50)",
                        bench::counter_of("BM_LineThroughThreadAndPipeReference", "p50_us")),
           bench::ratio("a 64-character text through tap_keyboard_sequence", bench::time_of("BM_TextThroughTapSequence"),
                        "write(2) of the same 128 lines", bench::time_of("BM_RawWriteOfTheSameLinesReference")))
