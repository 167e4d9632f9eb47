// The virtual audio device's sample path: one 20 ms block (960 frames at 48 kHz) each way.
//
//   BM_BareRingCopy   reference: the same conversions through two plain float rings: 960
//                     16-bit samples into the microphone ring (× 1/32768), read out × the
//                     level; 960 samples × the volume into the speaker ring, read back clamped,
//                     × 32768, rounded to even, as 16-bit little-endian bytes
//   BM_DriverBlock    the same block through the driver on an injected clock advanced 20 ms per
//                     block: the 'omic' set, ReadInput of the period just passed, WriteMix of the
//                     next, and an 'ospk' read that returns 960 samples in a new CFData
//
// Each reports items (frames) per second; the driver's goal is within 1.5 times the reference's
// time per block, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/goals.h"
#include "fixtures/audio_driver_harness.h"

namespace {

using namespace driver_harness;

constexpr std::uint32_t kBlock = 960;
constexpr std::uint32_t kRing = 8192;

std::vector<std::int16_t> phone_samples() {
  std::vector<std::int16_t> samples(kBlock);
  for (std::uint32_t i = 0; i < kBlock; ++i) samples[i] = static_cast<std::int16_t>(std::lround(12000 * std::sin(i * 0.05)));
  return samples;
}

std::vector<float> mix_samples() {
  std::vector<float> samples(kBlock);
  for (std::uint32_t i = 0; i < kBlock; ++i) samples[i] = 0.4f * std::sin(i * 0.03f);
  return samples;
}

void BM_BareRingCopy(benchmark::State& state) {
  std::vector<std::uint8_t> payload = nonce(1);
  for (std::int16_t s : phone_samples()) {
    payload.push_back(std::uint8_t(std::uint16_t(s) & 0xff));
    payload.push_back(std::uint8_t(std::uint16_t(s) >> 8));
  }
  std::vector<float> mic_ring(kRing), speaker_ring(kRing), input(kBlock), mix = mix_samples();
  std::vector<std::uint8_t> reply(kBlock * 2);
  float level = 1.0f, volume = 1.0f;
  benchmark::DoNotOptimize(&level);
  benchmark::DoNotOptimize(&volume);
  std::uint64_t frame = 48'000;
  for (auto _ : state) {
    const std::uint8_t* bytes = payload.data() + 32;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      std::int16_t s;  // little-endian host
      std::memcpy(&s, bytes + 2 * i, sizeof s);
      mic_ring[(frame + 960 + i) % kRing] = float(s) * (1.0f / 32768.0f);
    }
    for (std::uint32_t i = 0; i < kBlock; ++i) input[i] = mic_ring[(frame + i) % kRing] * level;
    for (std::uint32_t i = 0; i < kBlock; ++i) speaker_ring[(frame + i) % kRing] = mix[i] * volume;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      // Ties to even, as the driver rounds: through 1.5 × 2^23 and back.
      float v = std::clamp(speaker_ring[(frame + i) % kRing], -1.0f, 0.99996900558f) * 32768.0f;
      auto s = static_cast<std::int16_t>((v + 12582912.0f) - 12582912.0f);
      std::memcpy(reply.data() + 2 * i, &s, sizeof s);
    }
    benchmark::DoNotOptimize(input.data());
    benchmark::DoNotOptimize(reply.data());
    benchmark::ClobberMemory();
    frame += kBlock;
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_BareRingCopy);

void BM_DriverBlock(benchmark::State& state) {
  constexpr pid_t kOwner = 4242;
  start();
  set_frame(48'000);
  if (configure(kOwner, configuration(true, true, 1)) != 0) {
    state.SkipWithError("configuration refused");
    return;
  }
  Data payload(microphone_payload(nonce(1), phone_samples()));
  Data qualifier(nonce(1));
  cf::CFDataRef microphone_ref = payload.get(), qualifier_ref = qualifier.get();
  auto driver = audio_driver::driver_reference();
  auto& t = table();
  auto omic = address(ca::kOrbaluneAudioMicrophone);
  auto ospk = address(ca::kOrbaluneAudioSpeaker);
  std::vector<float> input(kBlock), mix = mix_samples(), output(kBlock);
  ca::AudioServerPlugInIOCycleInfo cycle{};
  std::uint64_t frame = 48'000;
  std::uint64_t short_replies = 0;
  for (auto _ : state) {
    frame += kBlock;
    set_frame(frame);
    if (t.SetPropertyData(driver, 2, kOwner, &omic, 0, nullptr, 8, &microphone_ref) != 0) std::abort();
    cycle.mInputTime.mSampleTime = double(frame - kBlock);
    cycle.mOutputTime.mSampleTime = double(frame);
    t.DoIOOperation(driver, 2, 3, 0, ca::kAudioServerPlugInIOOperationReadInput, kBlock, &cycle, input.data(), nullptr);
    std::memcpy(output.data(), mix.data(), kBlock * sizeof(float));
    t.DoIOOperation(driver, 2, 4, 0, ca::kAudioServerPlugInIOOperationWriteMix, kBlock, &cycle, output.data(), nullptr);
    cf::CFDataRef reply = nullptr;
    ca::UInt32 size = 0;
    if (t.GetPropertyData(driver, 2, kOwner, &ospk, 8, &qualifier_ref, 8, &size, &reply) != 0) std::abort();
    if (cf::CFDataGetLength(reply) != kBlock * 2) ++short_replies;
    benchmark::DoNotOptimize(cf::CFDataGetBytePtr(reply));
    benchmark::DoNotOptimize(input.data());
    cf::CFRelease(reply);
  }
  if (short_replies > 1) state.SkipWithError("speaker replies shorter than a block");
  state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_DriverBlock);

}  // namespace

BENCH_MAIN(bench::ratio("one 20 ms block through the audio driver", bench::time_of("BM_DriverBlock"),
                        "plain ring copy with the same conversions", bench::time_of("BM_BareRingCopy"), 1.5))
