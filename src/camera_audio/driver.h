// The audio driver client: the desktop's only way to the virtual audio device. Four calls wrap
// the device's properties and keep the client's state (the configured device, the two
// directions, the nonce, the default devices to give back). The bridge makes every call but
// `available` under its session lock, so the client has no lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace camera_audio {

using AudioStatus = std::int32_t;  // a system audio status code; 0 is success

constexpr AudioStatus four_char_status(const char (&code)[5]) {
  return static_cast<AudioStatus>((std::uint32_t(std::uint8_t(code[0])) << 24) |
                                  (std::uint32_t(std::uint8_t(code[1])) << 16) |
                                  (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3])));
}
inline constexpr AudioStatus kStatusIllegalOperation = four_char_status("nope");
inline constexpr AudioStatus kStatusBadDevice = four_char_status("!dev");
// The secure random generator could not supply the nonce.
inline constexpr AudioStatus kStatusRandomFailed = -108;

// What the bridge needs of the driver client; tests and benchmarks can stand in for it.
class AudioDriver {
 public:
  virtual ~AudioDriver() = default;
  // The virtual device exists. Reads none of the client's state.
  virtual bool available() = 0;
  // Switches the directions (and, with them, the default devices).
  virtual AudioStatus configure(bool microphone, bool speaker) = 0;
  // Writes microphone samples (even length, 1..1920 bytes, microphone on).
  virtual AudioStatus publish(std::span<const std::uint8_t> samples) = 0;
  // Reads speaker samples into `buffer`; the byte count, 0 for none.
  virtual std::size_t take(std::span<std::uint8_t> buffer) = 0;
};

// The device's UID: the application identifier prefix and ".audio.device".
std::string audio_device_uid();

// The client on the system audio server.
class DriverClient final : public AudioDriver {
 public:
  bool available() override;
  AudioStatus configure(bool microphone, bool speaker) override;
  AudioStatus publish(std::span<const std::uint8_t> samples) override;
  std::size_t take(std::span<std::uint8_t> buffer) override;

 private:
  std::uint32_t configured_ = 0;
  bool mic_on_ = false;
  bool speaker_on_ = false;
  bool have_nonce_ = false;
  std::array<std::uint8_t, 32> nonce_{};
  std::uint32_t saved_input_ = 0;
  std::uint32_t saved_output_ = 0;
};

}  // namespace camera_audio
