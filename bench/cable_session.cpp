// Frames through a cable session over a local socket pair, the way an iOS link runs it
// (run_stream_link on a single-threaded runtime): small JSON texts from the phone to the
// dispatcher (frames/s), 64 KiB camera packets from the phone to the camera bridge (MB/s), and
// 64 KiB screen-video packets from the desktop's binary channel to the phone (MB/s). Each sits
// beside a bare loop that moves the same frames over a socket pair of the same kind with plain
// read and write calls: 64 KiB reads, frames cut out by hand, each payload copied into a buffer
// of its own, and each JSON text parsed once (as the session must, to hand it on).
//
// The messages go through the program's dispatcher to a counting feature, which also takes the
// camera packets, so the figures are those of the transport, the session and the dispatch, not
// of the work behind them.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "cable_transport/cable_stream.h"
#include "media_transport/media_transport.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "support/json.h"
#include "support/log.h"
#include "support/random.h"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 256;  // frames per benchmark iteration
constexpr std::size_t kMediaFrame = 65'536;

// ---- Frames --------------------------------------------------------------------------------

Bytes frame_of(const Bytes& payload) { return *cable_transport::encode_frame(payload); }

Bytes json_batch() {
  const std::string text = R"({"type":"trackpad.event","event":"move","dx":3.25,"dy":-1.5,"seq":12345})";
  Bytes one = frame_of(Bytes(text.begin(), text.end())), out;
  for (int i = 0; i < kBatch; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

Bytes media_body() {
  Bytes body(kMediaFrame - media_transport::kHeaderSize);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  return body;
}

Bytes media_packet(std::uint8_t kind) {
  return media_transport::MediaPacket::encode(media_transport::MediaPacket::make(kind, 0, 0, 1, 0, media_body()));
}

// Screen video that is no keyframe: the writer's queue rules keep every one of them.
Bytes screen_delta() {
  return media_transport::MediaPacket::encode(media_transport::MediaPacket::screen_video(false, 1, 0, media_body()));
}

Bytes media_batch(std::uint8_t kind) {
  Bytes one = frame_of(media_packet(kind)), out;
  for (int i = 0; i < kBatch / 8; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// ---- Plain socket I/O ----------------------------------------------------------------------

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
};

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Frames delivered so far; the benchmark thread waits for a target. Counting costs an atomic
// add; only the delivery that reaches the awaited target wakes the waiter.
struct Counter {
  std::atomic<std::uint64_t> value{0};
  std::atomic<std::uint64_t> awaited{~std::uint64_t{0}};
  std::mutex mutex;
  std::condition_variable cv;

  void add(std::uint64_t n = 1) {
    const auto now = value.fetch_add(n) + n;
    if (now >= awaited.load()) {
      std::lock_guard lock(mutex);
      cv.notify_all();
    }
  }
  void wait_for(std::uint64_t target) {
    std::unique_lock lock(mutex);
    awaited.store(target);
    cv.wait(lock, [&] { return value.load() >= target; });
  }
  std::uint64_t current() const { return value.load(); }
};

// The bare loop: 64 KiB reads, frames cut out by hand, each payload copied into a buffer of
// its own (as every reader that hands payloads on must).
enum class Texts { parse, skip };
void bare_frame_reader(int fd, Counter& counter, Texts texts) {
  Bytes buffer(65'536);
  Bytes pending;
  for (;;) {
    ssize_t r = ::read(fd, buffer.data(), buffer.size());
    if (r <= 0) return;
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + r);
    std::size_t at = 0;
    std::uint64_t frames = 0;
    while (pending.size() - at >= 4) {
      const std::uint32_t n = (std::uint32_t{pending[at]} << 24) | (std::uint32_t{pending[at + 1]} << 16) |
                              (std::uint32_t{pending[at + 2]} << 8) | pending[at + 3];
      if (pending.size() - at - 4 < n) break;
      Bytes payload(pending.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    pending.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
      at += 4 + n;
      if (!cable_transport::is_media_payload(payload)) {
        if (texts == Texts::skip) continue;
        auto parsed = support::parse_json(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        benchmark::DoNotOptimize(parsed);
      }
      benchmark::DoNotOptimize(payload.data());
      ++frames;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    if (frames) counter.add(frames);
  }
}

// ---- The session rig -------------------------------------------------------------------------

// Counts the hello and the trackpad events that reach their rows, and the camera packets.
class CountingFeature final : public server::Feature {
 public:
  std::string_view name() const override { return "counting"; }
  void register_rows(server::RowTable& rows) override {
    auto count = [this](const server::RunContext&, std::string_view, const support::json& message,
                        bool) -> asio::awaitable<void> {
      benchmark::DoNotOptimize(&message);
      messages.add();
      co_return;
    };
    rows["client.hello"] = count;
    rows["trackpad.event"] = count;
  }
  bool on_media_packet(const server::RunContext&, std::string_view, std::uint8_t kind, std::uint32_t,
                       std::span<const std::uint8_t> payload, bool) override {
    if (kind != media_transport::kKindCameraVideo) return false;
    benchmark::DoNotOptimize(payload.data());
    camera.add();
    return true;
  }
  Counter messages, camera;
};

// One admitted session over a socket pair; the phone end is read by a thread that counts the
// media frames it receives and skips the session's texts (keep-alives).
class SessionRig {
 public:
  SessionRig() : state(server::make_bare_state(support::new_token())), counting(std::make_shared<CountingFeature>()) {
    support::set_log_sink([](std::string_view) {});
    state.features = std::make_shared<const server::Features>(server::FeatureList{counting});
    token = support::new_token();
    {
      server::Device d;
      d.id = support::uuid_v4();
      d.name = "Bench Phone";
      d.platform = "ios";
      d.paired_at = "2026-01-01T00:00:00.000Z";
      auto model = state.lock_model();
      model->devices_by_token[token] = d;
    }
    asio::local::stream_protocol::socket desktop(io), phone_socket(io);
    asio::local::connect_pair(desktop, phone_socket);
    phone = phone_socket.release();
    asio::co_spawn(io, run(cable_transport::make_cable_stream(std::move(desktop))), asio::detached);
    runner = std::thread([this] { io.run(); });
    // The hello, then wait for its admission to reach the dispatcher.
    const std::string hello = R"({"type":"client.hello","token":")" + token + R"("})";
    const Bytes f = frame_of(Bytes(hello.begin(), hello.end()));
    write_all(phone, f.data(), f.size());
    counting->messages.wait_for(1);
    // The session subscribes to the phone's media route only after the hello has reached the
    // dispatcher; a packet sent before then would be lost, and the media-out loop would wait
    // for it for ever.
    while (!media_route_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader = std::thread([this] { bare_frame_reader(phone, received, Texts::skip); });
  }

  bool media_route_open() {
    auto routes = state.binary_routes->lock();
    auto it = routes->find(token);
    return it != routes->end() && it->second.receiver_count() > 0;
  }

  asio::awaitable<void> run(std::unique_ptr<cable_transport::CableStream> stream) {
    server::RunContext ctx;
    ctx.state = state;
    ctx.executor = io.get_executor();
    (void)co_await cable_transport::run_stream_link(std::move(stream), std::move(ctx), "ios");
  }

  asio::io_context io;
  server::CompanionState state;
  std::shared_ptr<CountingFeature> counting;
  std::string token;
  int phone = -1;
  Counter received;
  std::thread runner, reader;
};

SessionRig& session_rig() {
  static auto* rig = new SessionRig();  // lives until the process ends
  return *rig;
}

// ---- Benchmarks ------------------------------------------------------------------------------

void BM_BareSocket_JsonIn(benchmark::State& st) {
  SocketPair pair;
  Counter counter;
  std::thread reader([&] { bare_frame_reader(pair.a, counter, Texts::parse); });
  const Bytes batch = json_batch();
  std::uint64_t target = 0;
  for (auto _ : st) {
    write_all(pair.b, batch.data(), batch.size());
    target += kBatch;
    counter.wait_for(target);
  }
  ::close(pair.b);
  reader.join();
  ::close(pair.a);
  st.SetItemsProcessed(st.iterations() * kBatch);
}

void BM_CableSession_JsonIn(benchmark::State& st) {
  auto& rig = session_rig();
  const Bytes batch = json_batch();
  std::uint64_t target;
  target = rig.counting->messages.current();
  for (auto _ : st) {
    write_all(rig.phone, batch.data(), batch.size());
    target += kBatch;
    rig.counting->messages.wait_for(target);
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}

void BM_BareSocket_MediaIn(benchmark::State& st) {
  SocketPair pair;
  Counter counter;
  std::thread reader([&] { bare_frame_reader(pair.a, counter, Texts::parse); });
  const Bytes batch = media_batch(media_transport::kKindCameraVideo);
  std::uint64_t target = 0;
  for (auto _ : st) {
    write_all(pair.b, batch.data(), batch.size());
    target += kBatch / 8;
    counter.wait_for(target);
  }
  ::close(pair.b);
  reader.join();
  ::close(pair.a);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * batch.size()));
}

void BM_CableSession_MediaIn(benchmark::State& st) {
  auto& rig = session_rig();
  const Bytes batch = media_batch(media_transport::kKindCameraVideo);
  std::uint64_t target;
  target = rig.counting->camera.current();
  for (auto _ : st) {
    write_all(rig.phone, batch.data(), batch.size());
    target += kBatch / 8;
    rig.counting->camera.wait_for(target);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * batch.size()));
}

void BM_BareSocket_MediaOut(benchmark::State& st) {
  SocketPair pair;
  Counter counter;
  std::thread reader([&] { bare_frame_reader(pair.b, counter, Texts::parse); });
  const Bytes packet = screen_delta();
  std::uint64_t target = 0;
  for (auto _ : st) {
    // The desktop side: each packet framed and written on its own, as a writer does.
    for (int i = 0; i < kBatch / 8; ++i) {
      const Bytes f = frame_of(packet);
      write_all(pair.a, f.data(), f.size());
    }
    target += kBatch / 8;
    counter.wait_for(target);
  }
  ::close(pair.a);
  reader.join();
  ::close(pair.b);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * (kBatch / 8) * (packet.size() + 4)));
}

void BM_CableSession_MediaOut(benchmark::State& st) {
  auto& rig = session_rig();
  const Bytes packet = screen_delta();
  std::uint64_t target;
  target = rig.received.current();
  for (auto _ : st) {
    for (int i = 0; i < kBatch / 8; ++i) rig.state.broadcast_binary_to(rig.token, packet);
    target += kBatch / 8;
    rig.received.wait_for(target);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * (kBatch / 8) * (packet.size() + 4)));
}

BENCHMARK(BM_BareSocket_JsonIn)->UseRealTime();
BENCHMARK(BM_CableSession_JsonIn)->UseRealTime();
BENCHMARK(BM_BareSocket_MediaIn)->UseRealTime();
BENCHMARK(BM_CableSession_MediaIn)->UseRealTime();
BENCHMARK(BM_BareSocket_MediaOut)->UseRealTime();
BENCHMARK(BM_CableSession_MediaOut)->UseRealTime();

}  // namespace

BENCH_MAIN(bench::ratio("JSON frames into a cable session", bench::time_of("BM_CableSession_JsonIn"),
                        "socket read/write loop that parses once", bench::time_of("BM_BareSocket_JsonIn"), 2),
           bench::ratio("cable media in (64 KiB camera packets)", bench::time_of("BM_CableSession_MediaIn"),
                        "socket read loop", bench::time_of("BM_BareSocket_MediaIn"), 1.3),
           bench::ratio("cable media out (64 KiB screen packets)", bench::time_of("BM_CableSession_MediaOut"),
                        "socket write loop", bench::time_of("BM_BareSocket_MediaOut"), 1.3))
