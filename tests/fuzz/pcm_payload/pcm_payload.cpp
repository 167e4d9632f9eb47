// The PCM payload of microphone packets: the well-formedness check, and encoding what it
// accepts gives the same bytes back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "camera_audio/pcm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const bool ok = camera_audio::pcm_well_formed(bytes);
  if (ok) {
    auto again = camera_audio::encode_pcm(bytes.subspan(camera_audio::kPcmHeaderSize), camera_audio::pcm_session_id(bytes));
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), bytes.begin())) std::abort();
  }
  (void)camera_audio::speaker_packet_expired(bytes, 1'700'000'000'000'000);
  return 0;
}
