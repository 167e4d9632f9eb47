// A microphone block from its enqueueing by the connection reader to the end of its write into
// the virtual audio device (the microphone worker, the session checks, the driver client and
// the plug-in behind the simulated audio server), as p50/p99 in microseconds beside the 20 ms
// that one block of 960 samples lasts. The bare driver write of the same block is the second
// figure, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bench/goals.h"
#include "camera_audio/camera_audio.h"
#include "platform/coreaudio.h"
#include "platform/sim.h"
#include "virtual_camera/camera.h"

namespace {

using Clock = std::chrono::steady_clock;

// The real driver client, telling the bench when a write has ended.
class SignallingDriver final : public camera_audio::AudioDriver {
 public:
  bool available() override { return inner.available(); }
  camera_audio::AudioStatus configure(bool m, bool s) override { return inner.configure(m, s); }
  camera_audio::AudioStatus publish(std::span<const std::uint8_t> samples) override {
    const auto status = inner.publish(samples);
    {
      std::lock_guard lock(mutex);
      ++written;
    }
    done.notify_all();
    return status;
  }
  std::size_t take(std::span<std::uint8_t> buffer) override { return inner.take(buffer); }

  camera_audio::DriverClient inner;
  std::mutex mutex;
  std::condition_variable done;
  std::uint64_t written = 0;
};

std::vector<std::uint8_t> block(std::uint32_t session) {
  std::vector<std::uint8_t> samples(1920);
  for (std::size_t i = 0; i < samples.size(); i += 2) samples[i] = std::uint8_t(i % 200 + 1);
  return *camera_audio::encode_pcm(samples, session);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_MicrophoneEnqueueToDriverWrite(benchmark::State& state) {
  platform::sim_reset({{"audioDriverPath", ORBALUNE_AUDIO_PLUGIN}});
  auto driver = std::make_shared<SignallingDriver>();
  auto camera = std::make_shared<virtual_camera::Camera>();
  (void)camera->bridge()->claim_source("phone");
  (void)camera->bridge()->confirm_source("phone");
  camera_audio::CameraAudio audio(camera, camera_audio::CameraAudio::Options{.driver = driver, .start_thread = {}});
  if (auto configured = audio.configure("phone", true, false); !configured) {
    state.SkipWithError(configured.error().c_str());
    return;
  }
  const std::uint32_t session = audio.status().session_id;
  audio.acknowledge("phone", session, true, false, std::nullopt);
  const auto payload = block(session);
  std::vector<double> latencies;
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    std::unique_lock lock(driver->mutex);
    const std::uint64_t before = driver->written;
    lock.unlock();
    const auto start = Clock::now();
    audio.enqueue_microphone("phone", payload, ++sequence);
    lock.lock();
    if (!driver->done.wait_for(lock, std::chrono::seconds(2), [&] { return driver->written != before; })) {
      state.SkipWithError("a block was not written within 2 s");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["period_us"] = 20'000;
  audio.join_microphone_worker();
  (void)audio.configure("phone", false, false);
  platform::coreaudio::shut_down_audio_server();
}
BENCHMARK(BM_MicrophoneEnqueueToDriverWrite)->UseRealTime();

// Reference: the same block written straight through the driver client.
void BM_BareDriverWrite(benchmark::State& state) {
  platform::sim_reset({{"audioDriverPath", ORBALUNE_AUDIO_PLUGIN}});
  camera_audio::DriverClient client;
  if (const auto status = client.configure(true, false); status != 0) {
    state.SkipWithError(("the virtual audio device refused: " + std::to_string(status)).c_str());
    return;
  }
  const auto payload = block(1);
  const std::span<const std::uint8_t> samples(payload.data() + camera_audio::kPcmHeaderSize, 1920);
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(client.publish(samples));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.counters["p50_us"] = percentile(latencies, 0.50);
  state.counters["p99_us"] = percentile(latencies, 0.99);
  state.counters["period_us"] = 20'000;
  (void)client.configure(false, false);
  platform::coreaudio::shut_down_audio_server();
}
BENCHMARK(BM_BareDriverWrite)->UseRealTime();

}  // namespace

BENCH_MAIN(bench::ratio("a microphone block from the connection reader to the end of its driver write (p50)",
                        bench::counter_of("BM_MicrophoneEnqueueToDriverWrite", "p50_us"),
                        "no like reference: the bare driver write on the caller's thread (p50)",
                        bench::counter_of("BM_BareDriverWrite", "p50_us")),
           bench::bound("the same, p99", bench::counter_of("BM_MicrophoneEnqueueToDriverWrite", "p99_us"),
                        "a block lasts 20,000 µs", bench::kNoGoal, "µs"))
