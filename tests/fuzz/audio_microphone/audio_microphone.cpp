// The audio driver's microphone property, after a configuration with a known nonce: byte 0 picks
// the caller (bit 0: the owner or another process), byte 1 how far the clock moves first, the rest
// is the payload. A payload is taken exactly when it comes from the owner, starts with the nonce
// and has an even length of 34 to 1952 bytes; its samples then appear in the input stream.
#include <cstdint>
#include <vector>

#include "fixtures/audio_driver_harness.h"

using namespace driver_harness;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  start();
  constexpr pid_t kOwner = 700;
  set_frame(50'000);
  if (configure(kOwner, configuration(true, false, 3)) != 0) __builtin_trap();
  advance_frames(data[1]);
  pid_t pid = (data[0] & 1) ? kOwner + 1 : kOwner;
  std::vector<std::uint8_t> payload(data + 2, data + size);
  ca::OSStatus status = microphone(pid, payload);
  auto n = nonce(3);
  bool nonce_ok = payload.size() >= 32 && std::equal(n.begin(), n.end(), payload.begin());
  bool expected = pid == kOwner && nonce_ok && payload.size() >= 34 && payload.size() <= 1952 && payload.size() % 2 == 0;
  if ((status == 0) != expected) __builtin_trap();
  if (status != 0 && status != ca::kAudioHardwareIllegalOperationError) __builtin_trap();
  // The writer starts 960 frames after configuration; the clock moved at most 255 frames since.
  std::size_t count = expected ? (payload.size() - 32) / 2 : 0;
  auto input = read_input(50'960, 960);
  for (std::size_t i = 0; i < input.size(); ++i) {
    float want = 0.0f;
    if (i < count) {
      auto sample = static_cast<std::int16_t>(payload[32 + 2 * i] | (payload[33 + 2 * i] << 8));
      want = float(sample) / 32768.0f;
    }
    if (input[i] != want) __builtin_trap();
  }
  return 0;
}
