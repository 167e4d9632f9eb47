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
//
// The system audio server (property data calls, as a process makes them):
//   - the system object answers 'dIn ' and 'dOut' (32-bit object ids; settable) and 'uidd'
//     (qualifier: one 8-byte string reference; answer: the device's object id, 0 when none).
//     Built-in devices: 40 "BuiltInMicrophoneDevice" (the default input unless the seed's
//     "audio" names "defaultInputDevice") and 41 "BuiltInSpeakerDevice"; seeded devices may
//     carry a "uid". A change of default device journals
//     {"api":"coreaudio.default_device","direction":"input"|"output","device":id}.
//   - state key "audioDriverPath": the audio server plug-in to load (dlopen). Its factory is
//     called with the plug-in type, then QueryInterface and Initialize (the host is this
//     stand-in). Its device appears as object kVirtualDevice; the device's properties go to the
//     plug-in with the caller's process id. Without the key there is no virtual device.
//   - while the virtual device is the default input or output, an IO thread runs every 512
//     device frames: ReadInput for the period just passed, then WriteMix for a period four
//     ahead of the one running (so a late wake-up still writes before it is read). An input
//     buffer holding a non-zero sample journals {"api":"coreaudio.input","frame":first frame,
//     "samples":[value x 32768, rounded, ...]}. WriteMix plays the constant "speakerPlayback"
//     (default 0).
//   - a write of 'ocfg' journals {"api":"coreaudio.set_property","object","selector":"ocfg",
//     "scope","element","value":{"microphone","speaker"},"status"} (never the nonce).
//   - "audioCallDelayMs" delays every call of a custom property ('ocfg', 'omic', 'ospk').
//   - Failures by api name: "coreaudio.get_property", "coreaudio.set_property",
//     "coreaudio.set_default_device", "coreaudio.translate_uid" (the call then answers 'what').
#pragma once

#include "platform/coreaudio_types.h"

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

// ---- The system audio server ------------------------------------------------------------

// The object id under which the loaded plug-in's device appears.
inline constexpr ObjectId kVirtualDevice = 90;
inline constexpr ObjectId kBuiltInMicrophone = 40;
inline constexpr ObjectId kBuiltInSpeaker = 41;

// AudioObjectGetPropertyData: `io_size` holds the room at `out` and receives the size written.
OSStatus get_property_data(ObjectId object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32* io_size, void* out);
// AudioObjectSetPropertyData.
OSStatus set_property_data(ObjectId object, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                           const void* qualifier, UInt32 size, const void* data);

// Tests: the current default input and output device, and whether the IO thread runs.
ObjectId default_input_device();
ObjectId default_output_device();
bool io_running();
// Tests: ends the IO thread and forgets the loaded plug-in's device (the library stays loaded,
// since objects it created may still be alive).
void shut_down_audio_server();

// Tests: makes `device` the default output device (0: none) and tells the 'dOut' listeners,
// also when it was the default already.
void set_default_output_device(ObjectId device);

}  // namespace platform::coreaudio
