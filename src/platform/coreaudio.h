// CoreAudio properties of audio objects, as the simulated Mac offers them: the system object's
// default output device ('dOut') and, per device, the virtual main volume ('vmvc') and volume
// scalars ('volm') as 32-bit floats and mute switches ('mute') as 32-bit unsigned integers.
//
// State key "audio" (seed):
//   {"defaultOutputDevice": 41,
//    "devices": [{"id": 41, "properties": [{"selector": "volm", "scope": "outp", "element": 1,
//                                           "value": 0.3, "settable": true}, ...]}]}
// "settable" defaults to true. Without the key there is no output device. The store is read
// from the state when first used and again after platform::sim_reset.
//
// A set journals {"api":"coreaudio.set_property","object","selector","scope","element","value"}
// (selector and scope as their four characters) and then calls that property's listeners on
// the setting thread. Failures by api name: "coreaudio.get_property", "coreaudio.set_property",
// "coreaudio.is_settable", "coreaudio.add_listener".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/result.h"

namespace platform::coreaudio {

using ObjectId = std::uint32_t;
inline constexpr ObjectId kSystemObject = 1;

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}
std::string fourcc_text(std::uint32_t code);

inline constexpr std::uint32_t kDefaultOutputDevice = fourcc("dOut");
inline constexpr std::uint32_t kVirtualMainVolume = fourcc("vmvc");
inline constexpr std::uint32_t kVolumeScalar = fourcc("volm");
inline constexpr std::uint32_t kMute = fourcc("mute");
inline constexpr std::uint32_t kScopeGlobal = fourcc("glob");
inline constexpr std::uint32_t kScopeOutput = fourcc("outp");
inline constexpr std::uint32_t kElementMain = 0;

struct Address {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
  bool operator==(const Address&) const = default;
};

bool has_property(ObjectId object, const Address& address);
// The property's value as a 32-bit float ('vmvc', 'volm') or unsigned integer ('mute', 'dOut').
support::Result<float> get_float(ObjectId object, const Address& address);
support::Result<std::uint32_t> get_uint(ObjectId object, const Address& address);
support::Result<bool> is_settable(ObjectId object, const Address& address);
support::Status set_float(ObjectId object, const Address& address, float value);
support::Status set_uint(ObjectId object, const Address& address, std::uint32_t value);

using Listener = std::function<void()>;
// A registration id; listeners are called after every change of the property.
support::Result<std::uint64_t> add_listener(ObjectId object, const Address& address, Listener listener);
void remove_listener(std::uint64_t id);

// Tests: makes `device` the default output device (0: none) and tells the 'dOut' listeners,
// also when it was the default already.
void set_default_output_device(ObjectId device);

}  // namespace platform::coreaudio
