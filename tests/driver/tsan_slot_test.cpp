// The driver's rings under ThreadSanitizer: an IO thread reads the microphone ring and fills the
// speaker ring while property threads write microphone samples, read speaker samples and
// reconfigure, as the audio server's threads do. Built with -fsanitize=thread only; a data race
// makes the sanitizer fail the run, a wrong sample makes this program fail it.
#include <atomic>
#include <cstdio>
#include <thread>

#include "fixtures/audio_driver_harness.h"

using namespace driver_harness;

namespace {

constexpr pid_t kOwner = 4242;
constexpr int kCycles = 3000;
constexpr ca::UInt32 kPeriod = 512;
std::atomic<bool> g_done{false};
std::atomic<int> g_failures{0};

void fail(const char* what, double value) {
  if (g_failures.fetch_add(1) < 10) std::fprintf(stderr, "audio_driver_tsan_test: %s (%g)\n", what, value);
}

void io_thread() {
  std::vector<float> buffer(kPeriod);
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    std::uint64_t frame = std::uint64_t(cycle) * kPeriod;
    set_frame(frame);
    // Input for the period just passed: only silence or the one value the writer plays.
    io(ca::kAudioServerPlugInIOOperationReadInput, 3, double(frame - kPeriod), buffer.data(), kPeriod);
    for (float v : buffer)
      if (v != 0.0f && v != 1000.0f / 32768.0f) fail("microphone frame holds a value nobody wrote", v);
    // Output for the next period: frame f carries f mod 1000.
    for (ca::UInt32 i = 0; i < kPeriod; ++i) buffer[i] = float((frame + i) % 1000) / 32768.0f;
    io(ca::kAudioServerPlugInIOOperationWriteMix, 4, double(frame), buffer.data(), kPeriod);
    if (cycle % 64 == 0) std::this_thread::yield();
  }
  g_done.store(true);
}

}  // namespace

int main() {
  start();
  if (configure(kOwner, configuration(true, true, 1)) != 0) {
    std::fprintf(stderr, "audio_driver_tsan_test: configuration refused\n");
    return 1;
  }
  std::thread io(io_thread);
  std::thread microphone_writer([] {
    auto payload = microphone_payload(nonce(1), std::vector<std::int16_t>(480, 1000));
    while (!g_done.load()) {
      auto status = microphone(kOwner, payload);
      if (status != 0 && status != ca::kAudioHardwareIllegalOperationError) fail("microphone write status", status);
    }
  });
  std::thread speaker_reader([] {
    while (!g_done.load()) {
      auto reply = speaker(kOwner, nonce(1));
      if (reply.samples.size() > 960) fail("speaker reply too long", double(reply.samples.size()));
      for (std::int16_t s : reply.samples)
        if (s < 0 || s > 999) fail("speaker sample nobody played", s);
    }
  });
  std::thread controls([] {
    int round = 0;
    while (!g_done.load()) {
      set_float(6, ca::kAudioLevelControlPropertyScalarValue, 1.0f);
      set_uint(7, ca::kAudioBooleanControlPropertyValue, 0);
      if (++round % 50 == 0) configure(kOwner, configuration(true, true, 1));
      std::this_thread::yield();
    }
  });
  io.join();
  microphone_writer.join();
  speaker_reader.join();
  controls.join();
  if (g_failures.load() != 0) return 1;
  std::puts("audio_driver_tsan_test: rings consistent");
  return 0;
}
