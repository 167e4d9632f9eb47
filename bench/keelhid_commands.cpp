// keelhid's hot path: lines on standard input decoded and turned into dispatched reports.
//
//   BM_BareReadParse        reference: read the same lines from the same file and parse each
//                           as JSON, nothing more
//   BM_PointerCommands      the pointer helper's command loop, reports counted by a sink that
//                           only counts
//   BM_PointerCommandsUhid  the same loop writing every report as a uhid input event through
//                           a sequenced-packet socket drained by another thread
//   BM_GamepadCommands      the game controller's command loop
//
// Each reports items (command lines) per second; the figures mean something only next to the
// reference of the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/goals.h"
#include "helper/devices.h"
#include "helper/keelhid.h"
#include "helper/uhid_sink.h"

namespace {

constexpr int kLinesPerRun = 4096;

// What the desktop's trackpad worker sends: mostly small moves, some scrolling and clicks.
std::string pointer_lines() {
  std::string s;
  for (int i = 0; i < kLinesPerRun; ++i) {
    switch (i % 8) {
      case 6: s += "{\"type\":\"scroll\",\"dx\":0,\"dy\":-" + std::to_string(i % 40) + "}\n"; break;
      case 7: s += i % 16 == 7 ? "{\"type\":\"click\",\"button\":\"left\"}\n" : "{\"type\":\"move\",\"dx\":150.5,\"dy\":-3}\n"; break;
      default: s += "{\"type\":\"move\",\"dx\":" + std::to_string((i % 13) - 6) + ".25,\"dy\":" + std::to_string(i % 5) + ".5}\n";
    }
  }
  return s;
}

std::string gamepad_lines() {
  std::string s;
  for (int i = 0; i < kLinesPerRun; ++i)
    s += "{\"type\":\"gamepad\",\"buttons\":[\"a\",\"dpad_up\"],\"leftX\":0." + std::to_string(i % 10) +
         ",\"leftY\":-0.5,\"rightX\":0.25,\"rightY\":0,\"leftTrigger\":0." + std::to_string(i % 7) + ",\"rightTrigger\":0}\n";
  return s;
}

int file_with(const std::string& text) {
  int fd = ::memfd_create("keelhid-bench", MFD_CLOEXEC);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  return fd;
}

struct CountingSink final : keelhid::HidDeviceSink {
  struct Device final : keelhid::HidDevice {
    std::size_t* count;
    explicit Device(std::size_t* c) : count(c) {}
    void activate(std::shared_ptr<keelhid::ReportRequestHandler>) override {}
    support::Status dispatch(std::span<const std::uint8_t> report, std::chrono::nanoseconds) override {
      benchmark::DoNotOptimize(report.data());
      ++*count;
      return support::ok();
    }
  };
  std::size_t reports = 0;
  support::Result<std::unique_ptr<keelhid::HidDevice>> create(const keelhid::DeviceProperties&) override {
    return std::unique_ptr<keelhid::HidDevice>(std::make_unique<Device>(&reports));
  }
};

template <class Device>
void serve(benchmark::State& state, const std::string& lines, keelhid::HidDeviceSink& sink, std::size_t& reports) {
  int in = file_with(lines);
  int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto device = Device::create(sink);
  if (!device) {
    state.SkipWithError("device not created");
    return;
  }
  (*device)->activate();
  std::size_t before = reports;
  for (auto _ : state) {
    ::lseek(in, 0, SEEK_SET);
    keelhid::serve_commands(keelhid::Streams{in, -1, err}, "command failed: ", **device);
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerRun);
  state.counters["reports/line"] =
      static_cast<double>(reports - before) / static_cast<double>(state.iterations() * kLinesPerRun);
  ::close(in);
  ::close(err);
}

void BM_BareReadParse(benchmark::State& state) {
  std::string lines = pointer_lines();
  int in = file_with(lines);
  std::string buffer(64 * 1024, '\0');
  for (auto _ : state) {
    ::lseek(in, 0, SEEK_SET);
    std::string pending;
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto value = nlohmann::json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                           pending.begin() + static_cast<std::ptrdiff_t>(nl));
        benchmark::DoNotOptimize(value);
      }
      pending.erase(0, start);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerRun);
  ::close(in);
}
BENCHMARK(BM_BareReadParse);

void BM_PointerCommands(benchmark::State& state) {
  CountingSink sink;
  serve<keelhid::VirtualMouse>(state, pointer_lines(), sink, sink.reports);
}
BENCHMARK(BM_PointerCommands);

void BM_PointerCommandsUhid(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::atomic<std::size_t> received{0};
  std::thread drain([&] {
    char event[8192];
    while (::recv(sv[1], event, sizeof event, 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
  });
  struct PairSink final : keelhid::HidDeviceSink {
    int fd;
    explicit PairSink(int f) : fd(f) {}
    support::Result<std::unique_ptr<keelhid::HidDevice>> create(const keelhid::DeviceProperties& p) override {
      return keelhid::create_uhid_device(fd, p);
    }
  } sink(sv[0]);
  std::size_t unused = 0;
  serve<keelhid::VirtualMouse>(state, pointer_lines(), sink, unused);
  ::shutdown(sv[1], SHUT_RDWR);
  drain.join();
  ::close(sv[1]);
  // Every report the loop wrote arrived at the far end (minus the create and destroy events).
  state.counters["reports/line"] = static_cast<double>(received.load() - 2) /
                                   static_cast<double>(state.iterations() * kLinesPerRun);
}
BENCHMARK(BM_PointerCommandsUhid);

void BM_GamepadCommands(benchmark::State& state) {
  CountingSink sink;
  serve<keelhid::VirtualGamepad>(state, gamepad_lines(), sink, sink.reports);
}
BENCHMARK(BM_GamepadCommands);

}  // namespace

BENCH_MAIN(bench::ratio("keelhid pointer lines → reports", bench::time_of("BM_PointerCommands"),
                        "read and parse loop over the same lines", bench::time_of("BM_BareReadParse"), 1.5),
           bench::ratio("the same, each report a uhid event on a socket", bench::time_of("BM_PointerCommandsUhid"),
                        "read and parse loop over the same lines", bench::time_of("BM_BareReadParse")),
           bench::ratio("keelhid game controller lines → reports", bench::time_of("BM_GamepadCommands"),
                        "read and parse loop over the pointer lines", bench::time_of("BM_BareReadParse")))
