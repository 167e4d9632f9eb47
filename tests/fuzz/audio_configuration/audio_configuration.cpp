// The audio driver's configuration property: byte 0 picks the caller (its low two bits: allowed,
// refused, failed lookup, or process 0), the rest is the configuration payload. A configuration
// is taken exactly when it is well formed and its caller passes, and then reads back.
#include <cstdint>
#include <vector>

#include "fixtures/audio_driver_harness.h"

using namespace driver_harness;

namespace {
std::vector<std::uint8_t> reply() {
  cf::CFDataRef out = nullptr;
  ca::UInt32 size = 0;
  auto a = address(ca::kOrbaluneAudioConfiguration);
  if (table().GetPropertyData(audio_driver::driver_reference(), 2, 0, &a, 0, nullptr, 8, &size, &out) != 0) __builtin_trap();
  std::vector<std::uint8_t> bytes(cf::CFDataGetBytePtr(out), cf::CFDataGetBytePtr(out) + cf::CFDataGetLength(out));
  cf::CFRelease(out);
  return bytes;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  start();
  int mode = data[0] & 3;
  pid_t pid = mode == 3 ? 0 : 1234;
  injected().verdict = {mode == 0   ? audio_driver::CallerVerdict::allowed
                        : mode == 1 ? audio_driver::CallerVerdict::denied
                                    : audio_driver::CallerVerdict::failed,
                        5};
  std::vector<std::uint8_t> payload(data + 1, data + size);
  auto before = reply();
  ca::OSStatus status = configure(pid, payload);
  bool well_formed = payload.size() == 36 && payload[0] == 1 && payload[1] <= 1 && payload[2] <= 1 && payload[3] == 0;
  bool expected = well_formed && mode == 0;
  if ((status == 0) != expected) __builtin_trap();
  if (status != 0 && status != ca::kAudioHardwareIllegalOperationError) __builtin_trap();
  auto after = reply();
  if (expected) {
    if (after != std::vector<std::uint8_t>{1, payload[1], payload[2], 0}) __builtin_trap();
  } else if (after != before) {
    __builtin_trap();
  }
  // Logged only for a well-formed configuration refused from a real process.
  bool logged = !log_lines().empty();
  if (logged != (well_formed && mode != 0 && pid > 0)) __builtin_trap();
  return 0;
}
