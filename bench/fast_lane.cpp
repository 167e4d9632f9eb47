// One encrypted fast-lane datagram through the lane's handling, from the received bytes to
// the acknowledgement handed to the socket and the event handed to the trackpad worker,
// through the production host (paired-device lookup under the state lock, trackpad activity,
// the running worker's queue), beside the reference measured in the same run: a bare EVP
// AES-256-GCM open of the same sealed record (same 30 bytes of associated data, same 10 + 16
// bytes) with the cipher keyed once, as the lane keys each session once. The same open keyed
// for every call is shown beside it, without a goal.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/goals.h"
#include "lanes/fast_lane_host.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/state.h"
#include "support/log.h"
#include "trackpad/trackpad.h"
#include "virtual_hid/virtual_hid.h"
#include "transport_security/device_side.h"
#include "transport_security/secure_lane.h"

namespace {

const std::string kToken(64, 'a');
constexpr std::size_t kBatch = 1 << 14;

// Fresh datagrams (new sequences, counted on from `seq`) for one session: the lane refuses
// replays and the worker's sequence filter drops stale numbers.
std::vector<device_side::Bytes> seal_batch(const device_side::Session& s, bool cbc, std::uint64_t& seq) {
  std::vector<device_side::Bytes> out;
  out.reserve(kBatch);
  for (std::size_t i = 0; i < kBatch; ++i) {
    auto rec = device_side::trackpad_record(1.25f, -0.5f, 1, 0);
    ++seq;
    out.push_back(cbc ? device_side::bqt4(s, 2, seq, rec) : device_side::bqt3(s, 2, seq, rec));
  }
  return out;
}

void bare_open(benchmark::State& state, bool key_once) {
  transport_security::FastLaneRegistry reg;
  auto s = device_side::from_offer(reg.issue(kToken, "bench"));
  const auto d = device_side::bqt3(s, 2, 1, device_side::trackpad_record(1.25f, -0.5f, 1, 0));
  const auto nonce = device_side::nonce(s, 0, 1);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, gcm, key_once ? s.key.data() : nullptr, nullptr, nullptr);
  std::uint8_t plain[16];
  for (auto _ : state) {
    int len = 0, fin = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, key_once ? nullptr : s.key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, d.data(), 30);
    EVP_DecryptUpdate(ctx, plain, &len, d.data() + 30, 10);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(d.data() + 40));
    if (EVP_DecryptFinal_ex(ctx, plain + len, &fin) != 1) state.SkipWithError("reference open failed");
    benchmark::DoNotOptimize(plain);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BareGcmOpen(benchmark::State& state) { bare_open(state, false); }
void BM_BareGcmOpenKeyedOnce(benchmark::State& state) { bare_open(state, true); }

// The companion state as the running program has it for one paired phone: a model with the
// device, and the trackpad worker running without a pointer helper (its output goes to the
// simulated system events).
struct Companion {
  server::CompanionState state;
  std::shared_ptr<void> worker_thread;  // dropping it closes the queue and joins the worker
  server::AttachedFeatures attached;
  bool running = false;

  Companion() {
    static const std::filesystem::path dir = [] {
      char pattern[] = "/tmp/orbalune-bench-XXXXXX";
      return std::filesystem::path(::mkdtemp(pattern));
    }();
    ::setenv("ORBALUNE_CONFIG_DIR", dir.c_str(), 1);
    platform::sim_reset();
    platform::journal_clear();
    state = server::make_bare_state(std::string(64, 'd'));
    trackpad::WorkerOptions options;
    options.start_helper = [] { return std::unique_ptr<virtual_hid::HelperLink>(); };
    trackpad::TrackpadInputHandle input;
    if (auto started = trackpad::start_worker(options)) {
      input = std::move(started->input);
      worker_thread = std::move(started->thread);
    }
    // The trackpad feature as the program has it, over that worker.
    auto features = server::attach_features(
        state, {trackpad::feature([input]() -> support::Result<trackpad::TrackpadInputHandle> { return input; })});
    running = input && features;
    if (features) attached = std::move(*features);
    server::Device device{"phone", "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
    state.lock_model()->devices_by_token[kToken] = device;
  }
  ~Companion() {
    attached.stop();
    worker_thread.reset();
  }
};

void run_lane(benchmark::State& state, bool cbc) {
  // A producer running flat out may outpace the worker; its dropped-motion reports are
  // expected here and kept off the output.
  support::set_log_sink([](std::string_view) {});
  Companion companion;
  if (!companion.running) {
    state.SkipWithError("trackpad worker did not start");
    return;
  }
  auto host = lanes::companion_fast_lane_host(companion.state);
  transport_security::FastLaneRegistry reg;
  std::uint64_t seq = 0;
  auto s = device_side::from_offer(reg.issue(kToken, "bench"));
  auto batch = seal_batch(s, cbc, seq);
  std::size_t next = 0;
  std::array<std::uint8_t, 45> sent{};
  const transport_security::AckSender send_ack = [&sent](std::span<const std::uint8_t> ack) {
    std::memcpy(sent.data(), ack.data(), sent.size());
    benchmark::ClobberMemory();
  };

  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      reg.revoke_connection("bench");
      s = device_side::from_offer(reg.issue(kToken, "bench"));
      batch = seal_batch(s, cbc, seq);
      next = 0;
      platform::journal_clear();  // the simulated journal would otherwise grow without end
      state.ResumeTiming();
    }
    auto outcome = transport_security::handle_secure_datagram(reg, *host, batch[next++], send_ack);
    if (outcome != transport_security::LaneOutcome::Delivered) state.SkipWithError("datagram not delivered");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  support::set_log_sink(nullptr);
}

void BM_Bqt3DatagramAckAndHandOn(benchmark::State& state) { run_lane(state, false); }
void BM_Bqt4DatagramAckAndHandOn(benchmark::State& state) { run_lane(state, true); }

}  // namespace

BENCHMARK(BM_BareGcmOpen);
BENCHMARK(BM_BareGcmOpenKeyedOnce);
BENCHMARK(BM_Bqt3DatagramAckAndHandOn);
BENCHMARK(BM_Bqt4DatagramAckAndHandOn);

BENCH_MAIN(bench::ratio("encrypted fast-lane \"BQT3\" datagram → acknowledgement and hand-on",
                        bench::time_of("BM_Bqt3DatagramAckAndHandOn"), "bare AES-256-GCM open, keyed once",
                        bench::time_of("BM_BareGcmOpenKeyedOnce"), 3),
           bench::ratio("the same", bench::time_of("BM_Bqt3DatagramAckAndHandOn"), "bare AES-256-GCM open, keyed per call",
                        bench::time_of("BM_BareGcmOpen")),
           bench::ratio("legacy \"BQT4\" datagram (AES-256-CBC and HMAC-SHA256)", bench::time_of("BM_Bqt4DatagramAckAndHandOn"),
                        "bare AES-256-GCM open, keyed once", bench::time_of("BM_BareGcmOpenKeyedOnce")))
