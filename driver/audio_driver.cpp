#include "driver/audio_driver.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef ORBALUNE_APP_ID_PREFIX
#error "ORBALUNE_APP_ID_PREFIX must name the application identifier prefix"
#endif

namespace audio_driver {

using namespace platform::coreaudio;
using cf::CFDataRef;
using cf::CFStringRef;

namespace {

constexpr UInt32 kRingFrames = 8192;
constexpr UInt32 kMaxIoFrames = 8192;
constexpr UInt64 kWriterLead = 960;      // 20 ms: the microphone writer's lead, the input latency
constexpr UInt64 kWriterWindow = 4800;   // 100 ms: a writer further ahead than this starts again
constexpr UInt64 kReaderMaxLag = 7232;   // a speaker reader further behind than this jumps
constexpr UInt32 kInputLatency = 960;
constexpr UInt32 kZeroPeriod = kOrbaluneAudioZeroTimeStampPeriod;
constexpr float kSpeakerMax = 0.99996900558f;
constexpr float kMicrophoneScale = 1.0f / 32768.0f;  // exactly 3.0517578125e-05
constexpr float kSilenceGain = 1.585e-5f;             // -96 dB, the bottom of the decibel range

const char kDeviceUID[] = ORBALUNE_APP_ID_PREFIX ".audio.device";
const char kModelUID[] = ORBALUNE_APP_ID_PREFIX ".audio.model";
const char kBundleID[] = ORBALUNE_APP_ID_PREFIX ".desktop.audio";

constexpr AudioStreamBasicDescription kFormat{
    .mSampleRate = kOrbaluneAudioSampleRate,
    .mFormatID = kAudioFormatLinearPCM,
    .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
    .mBytesPerPacket = 4,
    .mFramesPerPacket = 1,
    .mBytesPerFrame = 4,
    .mChannelsPerFrame = 1,
    .mBitsPerChannel = 32,
    .mReserved = 0,
};

// One frame of a ring. The tag is frame + 1 while the slot holds that frame's sample, 0 while it
// is empty or being written.
struct Slot {
  std::atomic<UInt64> tag{0};
  std::atomic<float> sample{0.0f};
};
static_assert(std::atomic<UInt64>::is_always_lock_free && std::atomic<float>::is_always_lock_free);

struct Ring {
  Slot slots[kRingFrames];

  void write(UInt64 frame, float value) {
    Slot& slot = slots[frame % kRingFrames];
    // The sample's release store keeps the zero tag before it: a reader that sees this sample
    // sees the zero tag (or a later one) on its second look at the tag.
    slot.tag.store(0, std::memory_order_relaxed);
    slot.sample.store(value, std::memory_order_release);
    slot.tag.store(frame + 1, std::memory_order_release);
  }

  // The sample of `frame`, or 0.0 when the slot holds another frame, is being written, or holds
  // something that is not finite.
  float read(UInt64 frame) const {
    const Slot& slot = slots[frame % kRingFrames];
    if (slot.tag.load(std::memory_order_acquire) != frame + 1) return 0.0f;
    // Acquire: the second look at the tag cannot move before the sample is read.
    float value = slot.sample.load(std::memory_order_acquire);
    if (slot.tag.load(std::memory_order_acquire) != frame + 1) return 0.0f;
    return std::isfinite(value) ? value : 0.0f;
  }

  void clear() {
    for (Slot& slot : slots) slot.tag.store(0, std::memory_order_release);
  }
};

struct State {
  std::atomic<UInt32> refs{1};
  std::atomic<AudioServerPlugInHostRef> host{nullptr};
  double ticks_per_frame = 0;  // written by Initialize, before any IO
  UInt64 anchor = 0;
  HostTimebase timebase{};
  bool clock_started = false;
  std::atomic<UInt32> clients{0};
  std::atomic<float> gains[2] = {1.0f, 1.0f};  // 0 speaker volume, 1 microphone level
  std::atomic<UInt32> muted[2] = {0, 0};      // 0 speaker mute, 1 microphone mute
  std::atomic<bool> mic_enabled{false};
  std::atomic<bool> speaker_enabled{false};

  std::mutex control_lock;  // configuration, microphone writes, speaker reads
  pid_t owner = 0;
  std::uint8_t secret[kOrbaluneAudioNonceSize] = {};
  UInt64 mic_end = 0;
  UInt64 speaker_cursor = 0;
  Ring mic_ring;
  Ring speaker_ring;
};

State g_state;
Hooks g_hooks;

extern AudioServerPlugInDriverInterface g_interface;
// `interfacePointer`: the driver reference is its address.
AudioServerPlugInDriverInterface* g_interface_pointer = &g_interface;

bool right_driver(const void* driver) { return driver == &g_interface_pointer; }

// Frames since the anchor at 48 kHz, truncated. Exact integer arithmetic: ticks × numer ÷ denom
// are nanoseconds, so frames = ticks × numer × 48000 ÷ (denom × 10^9).
UInt64 frame_at(UInt64 host_time) {
  if (!g_state.clock_started || host_time <= g_state.anchor) return 0;
  UInt64 elapsed = host_time - g_state.anchor;
  UInt64 scale = UInt64(g_state.timebase.numer) * 48000u;
  UInt64 denominator = UInt64(g_state.timebase.denom) * 1'000'000'000u;
  UInt64 numerator;
  if (!__builtin_mul_overflow(elapsed, scale, &numerator)) return numerator / denominator;
  // After days of uptime: the wide product.
  return static_cast<UInt64>(static_cast<unsigned __int128>(elapsed) * scale / denominator);
}
UInt64 now_frame() { return frame_at(g_hooks.clock.read()); }

void log_error(const char* format, int a, int b) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  g_hooks.log_error(text, g_hooks.log_context);
}

// ---- object table

bool valid_object(AudioObjectID object) { return object >= 1 && object <= 8; }

AudioClassID class_of(AudioObjectID object) {
  switch (object) {
    case 1: return kAudioPlugInClassID;
    case 2: return kAudioDeviceClassID;
    case 3:
    case 4: return kAudioStreamClassID;
    case 5:
    case 6: return kAudioVolumeControlClassID;
    default: return kAudioMuteControlClassID;
  }
}
AudioClassID base_class_of(AudioObjectID object) {
  if (object == 5 || object == 6) return kAudioLevelControlClassID;
  if (object == 7 || object == 8) return kAudioBooleanControlClassID;
  return kAudioObjectClassID;
}
AudioObjectID owner_of(AudioObjectID object) {
  if (object == 1) return kAudioObjectUnknown;
  if (object == 2) return 1;
  return 2;
}
const char* name_of(AudioObjectID object) {
  switch (object) {
    case 1:
    case 2: return "Orbalune Audio";
    case 3: return "Phone microphone";
    case 4: return "Phone speaker";
    case 5:
    case 7: return "Speaker volume";
    default: return "Microphone level";
  }
}

bool returns_string(AudioObjectPropertySelector selector) {
  return selector == kAudioObjectPropertyManufacturer || selector == kAudioObjectPropertyName ||
         selector == kAudioDevicePropertyModelUID || selector == kAudioPlugInPropertyBundleID ||
         selector == kAudioPlugInPropertyResourceBundle || selector == kAudioDevicePropertyDeviceUID;
}

bool is_custom(AudioObjectPropertySelector selector) {
  return selector == kOrbaluneAudioConfiguration || selector == kOrbaluneAudioMicrophone ||
         selector == kOrbaluneAudioSpeaker;
}

float decibels_of(float scalar) { return 20.0f * std::log10(std::max(scalar, kSilenceGain)); }
float scalar_of(float decibels) { return std::pow(10.0f, decibels / 20.0f); }

// Writes a reply of `size` bytes from `value` when the buffer holds it.
struct Reply {
  UInt32 in_size;
  UInt32* out_size;
  void* out;
  OSStatus put(const void* value, UInt32 size) {
    if (in_size < size) return kAudioHardwareBadPropertySizeError;
    if (size > 0) std::memcpy(out, value, size);
    *out_size = size;
    return 0;
  }
  template <class T>
  OSStatus value(const T& v) {
    return put(&v, sizeof v);
  }
  OSStatus string(const char* text) {
    if (in_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef s = cf::CFStringCreateWithCString(cf::kCFAllocatorDefault, text, cf::kCFStringEncodingUTF8);
    if (s == nullptr) return kAudioHardwareUnspecifiedError;
    return value(s);
  }
  OSStatus data(const std::uint8_t* bytes, UInt32 size) {
    if (in_size < sizeof(CFDataRef)) return kAudioHardwareBadPropertySizeError;
    CFDataRef d = cf::CFDataCreate(cf::kCFAllocatorDefault, bytes, size);
    if (d == nullptr) return kAudioHardwareUnspecifiedError;
    return value(d);
  }
};

// ---- custom properties

// `authenticated`: the caller is the configured owner and the data starts with its nonce. The 32
// bytes are compared in full, whatever the first difference. No owner (never configured) passes
// nothing. Holds control_lock.
//
// A process id can be reused by a new process once the owner ends; the nonce, which only the
// owner knows, still guards the samples in that case.
bool authenticated(pid_t pid, const void* reference) {
  auto data = static_cast<CFDataRef>(reference);
  if (data == nullptr || cf::CFGetTypeID(data) != cf::kCFDataTypeID) return false;
  if (cf::CFDataGetLength(data) < static_cast<cf::CFIndex>(kOrbaluneAudioNonceSize)) return false;
  if (g_state.owner <= 0 || pid != g_state.owner) return false;
  const std::uint8_t* bytes = cf::CFDataGetBytePtr(data);
  unsigned difference = 0;
  for (UInt32 i = 0; i < kOrbaluneAudioNonceSize; ++i) difference |= unsigned(bytes[i] ^ g_state.secret[i]);
  return difference == 0;
}

// The CFData that an 8-byte property value refers to; null when it is null or not data.
CFDataRef referenced_data(const void* value) {
  CFDataRef data;
  std::memcpy(&data, value, sizeof data);
  return cf::CFGetTypeID(data) == cf::kCFDataTypeID ? data : nullptr;
}

// 16-bit little-endian samples.
std::int16_t load_le16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::uint16_t((value >> 8) | (value << 8));
  return static_cast<std::int16_t>(value);
}
void store_le16(std::uint8_t* bytes, std::int16_t sample) {
  auto value = static_cast<std::uint16_t>(sample);
  if constexpr (std::endian::native == std::endian::big) value = std::uint16_t((value >> 8) | (value << 8));
  std::memcpy(bytes, &value, sizeof value);
}

// Clamped to -1.0..0.999969, × 32768, rounded to the nearest integer with ties to even. Adding and
// taking away 1.5 × 2^23 leaves a float with no fraction bits below 1, so the addition rounds the
// way the floating-point unit does by default: to nearest, ties to even (as nearbyint would, but
// without a library call per sample). Needs strict floating point (no -ffast-math).
std::int16_t speaker_sample(float value) {
  constexpr float kRoundingShift = 12582912.0f;  // 1.5 × 2^23
  value = std::clamp(value, -1.0f, kSpeakerMax) * 32768.0f;
  return static_cast<std::int16_t>((value + kRoundingShift) - kRoundingShift);
}

OSStatus set_configuration(pid_t pid, UInt32 size, const void* value) {
  if (size != kOrbaluneAudioReferenceSize) return kAudioHardwareBadPropertySizeError;
  CFDataRef data = referenced_data(value);
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  if (cf::CFDataGetLength(data) != static_cast<cf::CFIndex>(kOrbaluneAudioConfigurationSize))
    return kAudioHardwareIllegalOperationError;
  const std::uint8_t* payload = cf::CFDataGetBytePtr(data);
  if (payload[0] != kOrbaluneAudioConfigurationVersion || payload[1] > 1 || payload[2] > 1 || payload[3] != 0)
    return kAudioHardwareIllegalOperationError;
  if (!signed_host(pid)) {
    if (pid > 0) log_error("Orbalune Audio configuration caller rejected pid=%d", pid, 0);
    return kAudioHardwareIllegalOperationError;
  }
  std::lock_guard lock(g_state.control_lock);
  g_state.owner = pid;
  std::memcpy(g_state.secret, payload + 4, kOrbaluneAudioNonceSize);
  g_state.mic_enabled.exchange(payload[1] == 1);
  g_state.speaker_enabled.exchange(payload[2] == 1);
  g_state.mic_end = now_frame() + kWriterLead;
  g_state.speaker_cursor = now_frame();
  g_state.mic_ring.clear();
  g_state.speaker_ring.clear();
  return 0;
}

OSStatus set_microphone(pid_t pid, UInt32 size, const void* value) {
  if (size != kOrbaluneAudioReferenceSize) return kAudioHardwareBadPropertySizeError;
  CFDataRef data = referenced_data(value);
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(g_state.control_lock);
  cf::CFIndex length = cf::CFDataGetLength(data);
  if (!authenticated(pid, data) || !g_state.mic_enabled.load() || length < kOrbaluneAudioMicrophoneMinSize ||
      length > kOrbaluneAudioMicrophoneMaxSize || length % 2 != 0)
    return kAudioHardwareIllegalOperationError;
  UInt64 now = now_frame();
  UInt64 position = g_state.mic_end;
  if (position < now || position > now + kWriterWindow) position = now + kWriterLead;
  const std::uint8_t* samples = cf::CFDataGetBytePtr(data) + kOrbaluneAudioNonceSize;
  cf::CFIndex count = (length - kOrbaluneAudioNonceSize) / 2;
  for (cf::CFIndex i = 0; i < count; ++i)
    g_state.mic_ring.write(position++, float(load_le16(samples + 2 * i)) * kMicrophoneScale);
  g_state.mic_end = position;
  return 0;
}

OSStatus get_speaker(pid_t pid, UInt32 qualifier_size, const void* qualifier, Reply& reply) {
  if (qualifier_size != kOrbaluneAudioReferenceSize || qualifier == nullptr) return kAudioHardwareUnknownPropertyError;
  if (reply.in_size < kOrbaluneAudioReferenceSize) return kAudioHardwareBadPropertySizeError;
  const void* nonce;
  std::memcpy(&nonce, qualifier, sizeof nonce);
  std::uint8_t bytes[kOrbaluneAudioMaxSamples * 2];
  UInt32 taken = 0;
  {
    std::lock_guard lock(g_state.control_lock);
    if (!authenticated(pid, nonce)) return kAudioHardwareIllegalOperationError;
    if (g_state.speaker_enabled.load()) {
      UInt64 now = now_frame();
      UInt64 cursor = g_state.speaker_cursor;
      if (cursor + kReaderMaxLag < now) cursor = now - kWriterLead;
      while (cursor < now && taken < kOrbaluneAudioMaxSamples) {
        store_le16(bytes + 2 * taken, speaker_sample(g_state.speaker_ring.read(cursor++)));
        ++taken;
      }
      g_state.speaker_cursor = cursor;
    }
  }
  return reply.data(bytes, taken * 2);
}

OSStatus get_configuration(Reply& reply) {
  std::uint8_t bytes[kOrbaluneAudioConfigurationReplySize] = {kOrbaluneAudioConfigurationVersion, 0, 0, 0};
  {
    std::lock_guard lock(g_state.control_lock);
    bytes[1] = g_state.mic_enabled.load() ? 1 : 0;
    bytes[2] = g_state.speaker_enabled.load() ? 1 : 0;
  }
  return reply.data(bytes, sizeof bytes);
}

// ---- property gets

OSStatus get_common(AudioObjectID object, AudioObjectPropertySelector selector, Reply& reply, bool& answered) {
  answered = true;
  switch (selector) {
    case kAudioObjectPropertyBaseClass: return reply.value(base_class_of(object));
    case kAudioObjectPropertyClass: return reply.value(class_of(object));
    case kAudioObjectPropertyOwner: return reply.value(owner_of(object));
    case kAudioObjectPropertyManufacturer: return reply.string("Orbalune");
    case kAudioObjectPropertyName: return reply.string(name_of(object));
    case kAudioObjectPropertyOwnedObjects:
      if (object == 1) {
        AudioObjectID owned[] = {2};
        return reply.value(owned);
      }
      if (object == 2) {
        AudioObjectID owned[] = {3, 4, 5, 6, 7, 8};
        return reply.value(owned);
      }
      return reply.put(nullptr, 0);
  }
  answered = false;
  return 0;
}

OSStatus get_plugin(const AudioObjectPropertyAddress& address, UInt32 qualifier_size, const void* qualifier,
                    Reply& reply) {
  switch (address.mSelector) {
    case kAudioPlugInPropertyDeviceList: {
      AudioObjectID devices[] = {2};
      return reply.value(devices);
    }
    case kAudioPlugInPropertyTranslateUIDToDevice: {
      if (qualifier_size != sizeof(CFStringRef) || qualifier == nullptr) return kAudioHardwareUnknownPropertyError;
      CFStringRef uid;
      std::memcpy(&uid, qualifier, sizeof uid);
      bool ours = uid != nullptr && cf::CFGetTypeID(uid) == cf::kCFStringTypeID && cf::string_view_of(uid) == kDeviceUID;
      return reply.value(AudioObjectID(ours ? 2 : 0));
    }
    case kAudioPlugInPropertyResourceBundle: return reply.string("");
    case kAudioPlugInPropertyBundleID: return reply.string(kBundleID);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus get_device(pid_t pid, const AudioObjectPropertyAddress& address, UInt32 qualifier_size,
                    const void* qualifier, Reply& reply) {
  switch (address.mSelector) {
    case kAudioDevicePropertyDeviceUID: return reply.string(kDeviceUID);
    case kAudioDevicePropertyModelUID: return reply.string(kModelUID);
    case kAudioDevicePropertyTransportType: return reply.value(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices: {
      AudioObjectID related[] = {2};
      return reply.value(related);
    }
    case kAudioDevicePropertyClockDomain: return reply.value(UInt32(0));
    case kAudioDevicePropertyDeviceIsAlive: return reply.value(UInt32(1));
    case kAudioDevicePropertyDeviceIsRunning: return reply.value(UInt32(g_state.clients.load() != 0 ? 1 : 0));
    case kAudioDevicePropertyDeviceCanBeDefaultDevice: return reply.value(UInt32(1));
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice: return reply.value(UInt32(1));
    case kAudioDevicePropertyLatency:
      return reply.value(UInt32(address.mScope == kAudioObjectPropertyScopeInput ? kInputLatency : 0));
    case kAudioDevicePropertySafetyOffset: return reply.value(UInt32(0));
    case kAudioDevicePropertyStreams: {
      if (address.mScope == kAudioObjectPropertyScopeGlobal) {
        AudioObjectID streams[] = {3, 4};
        return reply.value(streams);
      }
      AudioObjectID stream = address.mScope == kAudioObjectPropertyScopeOutput ? 4 : 3;
      return reply.value(stream);
    }
    case kAudioObjectPropertyControlList: {
      AudioObjectID controls[] = {5, 6, 7, 8};
      return reply.value(controls);
    }
    case kAudioDevicePropertyNominalSampleRate: return reply.value(kOrbaluneAudioSampleRate);
    case kAudioDevicePropertyAvailableNominalSampleRates:
      return reply.value(AudioValueRange{kOrbaluneAudioSampleRate, kOrbaluneAudioSampleRate});
    case kAudioDevicePropertyIsHidden: return reply.value(UInt32(0));
    case kAudioDevicePropertyZeroTimeStampPeriod: return reply.value(kZeroPeriod);
    case kAudioObjectPropertyCustomPropertyInfoList: {
      AudioServerPlugInCustomPropertyInfo list[] = {
          {kOrbaluneAudioConfiguration, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
           kAudioServerPlugInCustomPropertyDataTypeNone},
          {kOrbaluneAudioMicrophone, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
           kAudioServerPlugInCustomPropertyDataTypeNone},
          {kOrbaluneAudioSpeaker, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
           kAudioServerPlugInCustomPropertyDataTypeCFPropertyList},
      };
      return reply.value(list);
    }
    case kOrbaluneAudioConfiguration:
      if (reply.in_size < kOrbaluneAudioReferenceSize) return kAudioHardwareBadPropertySizeError;
      return get_configuration(reply);
    case kOrbaluneAudioMicrophone: return reply.value(static_cast<const void*>(nullptr));
    case kOrbaluneAudioSpeaker: return get_speaker(pid, qualifier_size, qualifier, reply);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus get_stream(AudioObjectID object, AudioObjectPropertySelector selector, Reply& reply) {
  bool input = object == 3;
  switch (selector) {
    case kAudioStreamPropertyIsActive: return reply.value(UInt32(1));
    case kAudioStreamPropertyDirection: return reply.value(UInt32(input ? 1 : 0));
    case kAudioStreamPropertyTerminalType:
      return reply.value(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyStartingChannel: return reply.value(UInt32(1));
    case kAudioStreamPropertyLatency: return reply.value(UInt32(0));
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: return reply.value(kFormat);
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      return reply.value(AudioStreamRangedDescription{
          kFormat, AudioValueRange{kOrbaluneAudioSampleRate, kOrbaluneAudioSampleRate}});
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus get_control(AudioObjectID object, AudioObjectPropertySelector selector, Reply& reply) {
  bool level = object == 5 || object == 6;
  switch (selector) {
    case kAudioControlPropertyScope:
      return reply.value(object == 5 || object == 7 ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput);
    case kAudioControlPropertyElement: return reply.value(kAudioObjectPropertyElementMain);
  }
  if (level) {
    float gain = g_state.gains[object - 5].load();
    switch (selector) {
      case kAudioLevelControlPropertyScalarValue: return reply.value(gain);
      case kAudioLevelControlPropertyDecibelValue: return reply.value(decibels_of(gain));
      case kAudioLevelControlPropertyDecibelRange: return reply.value(AudioValueRange{-96.0, 0.0});
      case kAudioLevelControlPropertyConvertScalarToDecibels:
      case kAudioLevelControlPropertyConvertDecibelsToScalar: {
        if (reply.in_size < sizeof(float)) return kAudioHardwareUnknownPropertyError;
        float x;
        std::memcpy(&x, reply.out, sizeof x);
        return reply.value(selector == kAudioLevelControlPropertyConvertScalarToDecibels ? decibels_of(x) : scalar_of(x));
      }
    }
  } else if (selector == kAudioBooleanControlPropertyValue) {
    return reply.value(g_state.muted[object - 7].load());
  }
  return kAudioHardwareUnknownPropertyError;
}

// ---- entry points

HRESULT query(void* driver, REFIID uuid, LPVOID* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!right_driver(driver)) return kAudioHardwareBadObjectError;
  if (uuid == IUnknownUUID || uuid == kAudioServerPlugInDriverInterfaceUUID) {
    *out = &g_interface_pointer;
    g_state.refs.fetch_add(1);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG add_ref(void* driver) {
  if (!right_driver(driver)) return 0;
  return g_state.refs.fetch_add(1) + 1;
}

ULONG release(void* driver) {
  if (!right_driver(driver)) return 0;
  UInt32 count = g_state.refs.load();
  while (count >= 2 && !g_state.refs.compare_exchange_weak(count, count - 1)) {
  }
  return count >= 2 ? count - 1 : count;
}

OSStatus initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!right_driver(driver)) return kAudioHardwareBadObjectError;
  g_state.host.store(host);
  g_state.timebase = g_hooks.clock.timebase;
  g_state.ticks_per_frame =
      1'000'000'000.0 * double(g_state.timebase.denom) / double(g_state.timebase.numer) / kOrbaluneAudioSampleRate;
  g_state.anchor = g_hooks.clock.read();
  g_state.clock_started = true;
  return 0;
}

OSStatus create(AudioServerPlugInDriverRef, cf::CFDictionaryRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus destroy(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

OSStatus client_change(AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo*) {
  return right_driver(driver) && device == 2 ? 0 : kAudioHardwareBadObjectError;
}
OSStatus configuration_change(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64, void*) {
  return right_driver(driver) && device == 2 ? 0 : kAudioHardwareBadObjectError;
}

OSStatus data_get(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                  UInt32 in_size, UInt32* out_size, void* out) {
  if (!right_driver(driver) || !valid_object(object)) return kAudioHardwareBadObjectError;
  if (address == nullptr || out_size == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  Reply reply{in_size, out_size, out};
  bool answered = false;
  OSStatus status = get_common(object, address->mSelector, reply, answered);
  if (answered) return status;
  switch (object) {
    case 1: return get_plugin(*address, qualifier_size, qualifier, reply);
    case 2: return get_device(pid, *address, qualifier_size, qualifier, reply);
    case 3:
    case 4: return get_stream(object, address->mSelector, reply);
    default: return get_control(object, address->mSelector, reply);
  }
}

// dataGet into a zeroed scratch buffer; a returned string is released again.
OSStatus probe(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
               const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
               UInt32* out_size) {
  alignas(16) std::uint8_t scratch[256] = {};
  UInt32 size = 0;
  OSStatus status = data_get(driver, object, pid, address, qualifier_size, qualifier, sizeof scratch, &size, scratch);
  if (status == 0 && returns_string(address->mSelector)) {
    CFStringRef s;
    std::memcpy(&s, scratch, sizeof s);
    cf::CFRelease(s);
  }
  *out_size = size;
  return status;
}

Boolean has(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
            const AudioObjectPropertyAddress* address) {
  if (address == nullptr || !right_driver(driver) || !valid_object(object)) return 0;
  if (object == 2 && is_custom(address->mSelector)) return 1;
  if (object == 1 && address->mSelector == kAudioPlugInPropertyTranslateUIDToDevice) return 1;
  UInt32 size = 0;
  return probe(driver, object, pid, address, 0, nullptr, &size) == 0 ? 1 : 0;
}

OSStatus settable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                  const AudioObjectPropertyAddress* address, Boolean* out) {
  if (!right_driver(driver) || !valid_object(object)) return kAudioHardwareBadObjectError;
  if (out == nullptr || !has(driver, object, pid, address)) return kAudioHardwareUnknownPropertyError;
  AudioObjectPropertySelector selector = address->mSelector;
  bool answer = false;
  switch (object) {
    case 2: answer = selector == kOrbaluneAudioConfiguration || selector == kOrbaluneAudioMicrophone; break;
    case 3:
    case 4:
      answer = selector == kAudioStreamPropertyVirtualFormat || selector == kAudioStreamPropertyPhysicalFormat;
      break;
    case 5:
    case 6:
      answer = selector == kAudioLevelControlPropertyScalarValue || selector == kAudioLevelControlPropertyDecibelValue;
      break;
    case 7:
    case 8: answer = selector == kAudioBooleanControlPropertyValue; break;
  }
  *out = answer ? 1 : 0;
  return 0;
}

OSStatus size_get(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                  UInt32* out_size) {
  if (!right_driver(driver) || !valid_object(object)) return kAudioHardwareBadObjectError;
  if (address == nullptr || out_size == nullptr) return kAudioHardwareIllegalOperationError;
  if (object == 2 && is_custom(address->mSelector)) {
    *out_size = kOrbaluneAudioReferenceSize;
    return 0;
  }
  return probe(driver, object, pid, address, qualifier_size, qualifier, out_size);
}

void notify(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  AudioServerPlugInHostRef host = g_state.host.load();
  if (host != nullptr && host->PropertiesChanged != nullptr) host->PropertiesChanged(host, object, 1, &address);
}

OSStatus data_set(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t pid,
                  const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 in_size, const void* data) {
  if (!right_driver(driver) || address == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  AudioObjectPropertySelector selector = address->mSelector;
  switch (object) {
    case 2:
      if (selector == kOrbaluneAudioConfiguration) return set_configuration(pid, in_size, data);
      if (selector == kOrbaluneAudioMicrophone) return set_microphone(pid, in_size, data);
      return kAudioHardwareUnknownPropertyError;
    case 3:
    case 4: {
      if (selector != kAudioStreamPropertyVirtualFormat && selector != kAudioStreamPropertyPhysicalFormat)
        return kAudioHardwareUnknownPropertyError;
      if (in_size != sizeof(AudioStreamBasicDescription)) return kAudioDeviceUnsupportedFormatError;
      return std::memcmp(data, &kFormat, sizeof kFormat) == 0 ? 0 : kAudioDeviceUnsupportedFormatError;
    }
    case 5:
    case 6: {
      if (in_size != sizeof(float)) return kAudioHardwareBadPropertySizeError;
      float value;
      std::memcpy(&value, data, sizeof value);
      if (!std::isfinite(value)) return kAudioHardwareIllegalOperationError;
      if (selector == kAudioLevelControlPropertyDecibelValue)
        value = scalar_of(value);
      else if (selector != kAudioLevelControlPropertyScalarValue)
        return kAudioHardwareUnknownPropertyError;
      g_state.gains[object - 5].exchange(std::clamp(value, 0.0f, 1.0f));
      notify(object, *address);
      return 0;
    }
    case 7:
    case 8: {
      if (in_size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
      if (selector != kAudioBooleanControlPropertyValue) return kAudioHardwareUnknownPropertyError;
      UInt32 value;
      std::memcpy(&value, data, sizeof value);
      g_state.muted[object - 7].exchange(value != 0 ? 1 : 0);
      notify(object, *address);
      return 0;
    }
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus start(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!right_driver(driver) || device != 2) return kAudioHardwareBadObjectError;
  g_state.clients.fetch_add(1);
  return 0;
}

OSStatus stop(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!right_driver(driver) || device != 2) return kAudioHardwareBadObjectError;
  UInt32 count = g_state.clients.load();
  while (count > 0 && !g_state.clients.compare_exchange_weak(count, count - 1)) {
  }
  return 0;
}

OSStatus zero(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, Float64* sample_time,
              UInt64* host_time, UInt64* seed) {
  if (!right_driver(driver) || device != 2 || sample_time == nullptr || host_time == nullptr || seed == nullptr)
    return kAudioHardwareBadObjectError;
  UInt64 frame = now_frame() / kZeroPeriod * kZeroPeriod;
  *sample_time = Float64(frame);
  *host_time = g_state.anchor + static_cast<UInt64>(Float64(frame) * g_state.ticks_per_frame);
  *seed = 1;
  return 0;
}

OSStatus will(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32 operation, Boolean* will_do,
              Boolean* in_place) {
  if (!right_driver(driver) || device != 2 || will_do == nullptr || in_place == nullptr)
    return kAudioHardwareBadObjectError;
  *will_do = operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
  *in_place = 1;
  return 0;
}

OSStatus boundary(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                  const AudioServerPlugInIOCycleInfo*) {
  return right_driver(driver) && device == 2 ? 0 : kAudioHardwareBadObjectError;
}

OSStatus io(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, UInt32, UInt32 operation,
            UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer, void*) {
  if (frames > kMaxIoFrames || !right_driver(driver) || device != 2 || cycle == nullptr || main_buffer == nullptr)
    return kAudioHardwareIllegalOperationError;
  Float64 time = operation == kAudioServerPlugInIOOperationReadInput ? cycle->mInputTime.mSampleTime
                                                                      : cycle->mOutputTime.mSampleTime;
  // 2^64 and beyond do not fit the frame counter.
  if (!std::isfinite(time) || time < 0.0 || time >= 18446744073709551616.0) return kAudioHardwareIllegalOperationError;
  auto start_frame = static_cast<UInt64>(time);
  auto* buffer = static_cast<float*>(main_buffer);
  if (operation == kAudioServerPlugInIOOperationReadInput && stream == 3) {
    if (g_state.mic_enabled.load(std::memory_order_relaxed) && g_state.muted[1].load(std::memory_order_relaxed) == 0) {
      float level = g_state.gains[1].load(std::memory_order_relaxed);
      for (UInt32 i = 0; i < frames; ++i) buffer[i] = g_state.mic_ring.read(start_frame + i) * level;
    } else {
      for (UInt32 i = 0; i < frames; ++i) buffer[i] = 0.0f;
    }
  } else if (operation == kAudioServerPlugInIOOperationWriteMix && stream == 4) {
    bool on = g_state.speaker_enabled.load(std::memory_order_relaxed) &&
              g_state.muted[0].load(std::memory_order_relaxed) == 0;
    float volume = g_state.gains[0].load(std::memory_order_relaxed);
    for (UInt32 i = 0; i < frames; ++i) g_state.speaker_ring.write(start_frame + i, on ? buffer[i] * volume : 0.0f);
  }
  return 0;
}

AudioServerPlugInDriverInterface g_interface{
    ._reserved = nullptr,
    .QueryInterface = &query,
    .AddRef = &add_ref,
    .Release = &release,
    .Initialize = &initialize,
    .CreateDevice = &create,
    .DestroyDevice = &destroy,
    .AddDeviceClient = &client_change,
    .RemoveDeviceClient = &client_change,
    .PerformDeviceConfigurationChange = &configuration_change,
    .AbortDeviceConfigurationChange = &configuration_change,
    .HasProperty = &has,
    .IsPropertySettable = &settable,
    .GetPropertyDataSize = &size_get,
    .GetPropertyData = &data_get,
    .SetPropertyData = &data_set,
    .StartIO = &start,
    .StopIO = &stop,
    .GetZeroTimeStamp = &zero,
    .WillDoIOOperation = &will,
    .BeginIOOperation = &boundary,
    .DoIOOperation = &io,
    .EndIOOperation = &boundary,
};

}  // namespace

void* factory(cf::CFAllocatorRef, cf::CFUUIDRef requested_type) {
  if (requested_type == nullptr || cf::CFGetTypeID(requested_type) != cf::kCFUUIDTypeID) return nullptr;
  if (!(cf::CFUUIDGetUUIDBytes(requested_type) == kAudioServerPlugInTypeUUID)) return nullptr;
  return &g_interface_pointer;
}

AudioServerPlugInDriverRef driver_reference() { return &g_interface_pointer; }

void set_hooks(const Hooks& hooks) { g_hooks = hooks; }

void reset() {
  g_state.refs.store(1);
  g_state.host.store(nullptr);
  g_state.ticks_per_frame = 0;
  g_state.anchor = 0;
  g_state.timebase = HostTimebase{};
  g_state.clock_started = false;
  g_state.clients.store(0);
  for (auto& gain : g_state.gains) gain.store(1.0f);
  for (auto& mute : g_state.muted) mute.store(0);
  g_state.mic_enabled.store(false);
  g_state.speaker_enabled.store(false);
  std::lock_guard lock(g_state.control_lock);
  g_state.owner = 0;
  std::memset(g_state.secret, 0, sizeof g_state.secret);
  g_state.mic_end = 0;
  g_state.speaker_cursor = 0;
  g_state.mic_ring.clear();
  g_state.speaker_ring.clear();
}

bool signed_host(pid_t pid) {
  if (pid <= 0) return false;
  CallerCheck check = g_hooks.check_caller(pid, g_hooks.check_context);
  if (check.verdict == CallerVerdict::allowed) return true;
  log_error("Orbalune Audio caller validation failed pid=%d status=%d", pid, check.status);
  return false;
}

std::uint32_t reference_count() { return g_state.refs.load(); }
std::uint32_t client_count() { return g_state.clients.load(); }
std::uint64_t current_frame() { return now_frame(); }
double ticks_per_frame() { return g_state.ticks_per_frame; }
std::uint64_t anchor_host_time() { return g_state.anchor; }

}  // namespace audio_driver
