// One encrypted fast-lane datagram through the lane's handling, from the received bytes to
// the acknowledgement handed to the socket and the message handed to the input service,
// beside the reference measured in the same run: a bare EVP AES-256-GCM open of the same
// sealed record (same key set-up, same 30 bytes of associated data, same 10 + 16 bytes).
// The counter "x_bare_gcm_open" is the lane's cost divided by the reference's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport_security/device_side.h"
#include "transport_security/secure_lane.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken(64, 'a');
constexpr std::size_t kBatch = 1 << 14;

double g_reference_ns = 0;  // ns per bare open, set by the reference benchmark

// The server's side, reduced to what it must do: a paired-token check and a hand-on that
// the compiler cannot drop.
class MinimalHost final : public transport_security::FastLaneHost {
 public:
  bool is_paired(std::string_view token) override { return token == kToken; }
  void mark_trackpad_activity() override { benchmark::ClobberMemory(); }
  support::Status handle_trackpad(const nlohmann::json& message, std::string_view) override {
    benchmark::DoNotOptimize(&message);
    return {};
  }
  support::Status handle_gamepad(const nlohmann::json& message, std::string_view) override {
    benchmark::DoNotOptimize(&message);
    return {};
  }
  void handle_touch(std::string_view, const nlohmann::json& message) override { benchmark::DoNotOptimize(&message); }
};

// Fresh datagrams (new sequences) for one session: the lane refuses replays.
std::vector<device_side::Bytes> seal_batch(const device_side::Session& s, bool cbc) {
  std::vector<device_side::Bytes> out;
  out.reserve(kBatch);
  for (std::uint64_t seq = 1; seq <= kBatch; ++seq) {
    auto rec = device_side::trackpad_record(1.25f, -0.5f, 1, 0);
    out.push_back(cbc ? device_side::bqt4(s, 2, seq, rec) : device_side::bqt3(s, 2, seq, rec));
  }
  return out;
}

void BM_BareGcmOpen(benchmark::State& state) {
  transport_security::FastLaneRegistry reg;
  auto s = device_side::from_offer(reg.issue(kToken, "bench"));
  const auto d = device_side::bqt3(s, 2, 1, device_side::trackpad_record(1.25f, -0.5f, 1, 0));
  const auto nonce = device_side::nonce(s, 0, 1);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, gcm, nullptr, nullptr, nullptr);
  std::uint8_t plain[16];
  const auto start = Clock::now();
  for (auto _ : state) {
    int len = 0, fin = 0;
    EVP_DecryptInit_ex2(ctx, nullptr, s.key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, d.data(), 30);
    EVP_DecryptUpdate(ctx, plain, &len, d.data() + 30, 10);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(d.data() + 40));
    if (EVP_DecryptFinal_ex(ctx, plain + len, &fin) != 1) state.SkipWithError("reference open failed");
    benchmark::DoNotOptimize(plain);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  g_reference_ns = ns / static_cast<double>(state.iterations());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void run_lane(benchmark::State& state, bool cbc) {
  transport_security::FastLaneRegistry reg;
  MinimalHost host;
  auto s = device_side::from_offer(reg.issue(kToken, "bench"));
  auto batch = seal_batch(s, cbc);
  std::size_t next = 0;
  std::array<std::uint8_t, 45> sent{};
  const transport_security::AckSender send_ack = [&sent](std::span<const std::uint8_t> ack) {
    std::memcpy(sent.data(), ack.data(), sent.size());
    benchmark::ClobberMemory();
  };

  Clock::duration timed{};
  auto segment = Clock::now();
  for (auto _ : state) {
    if (next == batch.size()) {
      timed += Clock::now() - segment;
      state.PauseTiming();
      reg.revoke_connection("bench");
      s = device_side::from_offer(reg.issue(kToken, "bench"));
      batch = seal_batch(s, cbc);
      next = 0;
      state.ResumeTiming();
      segment = Clock::now();
    }
    auto outcome = transport_security::handle_secure_datagram(reg, host, batch[next++], send_ack);
    if (outcome != transport_security::LaneOutcome::Delivered) state.SkipWithError("datagram not delivered");
  }
  timed += Clock::now() - segment;
  const double ns = std::chrono::duration<double, std::nano>(timed).count() / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (g_reference_ns > 0) state.counters["x_bare_gcm_open"] = ns / g_reference_ns;
}

void BM_Bqt3DatagramAckAndHandOn(benchmark::State& state) { run_lane(state, false); }
void BM_Bqt4DatagramAckAndHandOn(benchmark::State& state) { run_lane(state, true); }

}  // namespace

// The reference runs first so that the lane's ratio uses this run's figure.
BENCHMARK(BM_BareGcmOpen);
BENCHMARK(BM_Bqt3DatagramAckAndHandOn);
BENCHMARK(BM_Bqt4DatagramAckAndHandOn);
