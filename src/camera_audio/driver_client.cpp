// The audio driver client on the system audio server: the device lookup by UID, the default
// devices, and the three custom properties of the virtual device, whose values travel as
// data-object references.
#include <openssl/rand.h>

#include <cstring>

#include "camera_audio/driver.h"
#include "platform/cf.h"
#include "platform/coreaudio.h"

#ifndef ORBALUNE_APP_ID_PREFIX
#define ORBALUNE_APP_ID_PREFIX "com.orbalune"
#endif

namespace camera_audio {
namespace {

namespace ca = platform::coreaudio;
namespace cf = platform::cf;

constexpr ca::AudioObjectPropertyAddress global(ca::UInt32 selector) {
  return {selector, ca::kAudioObjectPropertyScopeGlobal, ca::kAudioObjectPropertyElementMain};
}

// Releases a data object when it goes.
struct DataRef {
  explicit DataRef(cf::CFDataRef d) : data(d) {}
  DataRef(const DataRef&) = delete;
  DataRef& operator=(const DataRef&) = delete;
  ~DataRef() { cf::CFRelease(data); }
  cf::CFDataRef data;
};

// The virtual device's object id, or a status.
ca::OSStatus look_up(std::uint32_t& device) {
  device = 0;
  const std::string uid = audio_device_uid();
  cf::CFStringRef text = cf::CFStringCreateWithCString(nullptr, uid.c_str(), cf::kCFStringEncodingUTF8);
  if (!text) return ca::kAudioHardwareUnspecifiedError;
  ca::UInt32 size = sizeof device;
  const auto status = ca::get_property_data(ca::kAudioObjectSystemObject,
                                            global(ca::kAudioHardwarePropertyTranslateUIDToDevice), sizeof text, &text,
                                            &size, &device);
  cf::CFRelease(text);
  if (status == 0 && size != sizeof device) return ca::kAudioHardwareBadPropertySizeError;
  return status;
}

ca::OSStatus get_default(ca::UInt32 selector, std::uint32_t& device) {
  device = 0;
  ca::UInt32 size = sizeof device;
  return ca::get_property_data(ca::kAudioObjectSystemObject, global(selector), 0, nullptr, &size, &device);
}

ca::OSStatus set_default(ca::UInt32 selector, std::uint32_t device) {
  return ca::set_property_data(ca::kAudioObjectSystemObject, global(selector), 0, nullptr, sizeof device, &device);
}

// Gives a saved default back, but only while the configured device is still the default: a
// choice the user made meanwhile stays.
void give_back(ca::UInt32 selector, std::uint32_t configured, std::uint32_t& saved) {
  if (saved != 0 && configured != 0) {
    std::uint32_t current = 0;
    if (get_default(selector, current) == 0 && current == configured) (void)set_default(selector, saved);
  }
  saved = 0;
}

ca::OSStatus set_data(std::uint32_t device, ca::UInt32 selector, const std::uint8_t* bytes, std::size_t length) {
  DataRef value(cf::CFDataCreate(nullptr, bytes, static_cast<cf::CFIndex>(length)));
  if (!value.data) return ca::kAudioHardwareUnspecifiedError;
  cf::CFDataRef ref = value.data;
  return ca::set_property_data(device, global(selector), 0, nullptr, sizeof ref, &ref);
}

}  // namespace

std::string audio_device_uid() { return std::string(ORBALUNE_APP_ID_PREFIX) + ca::kOrbaluneAudioDeviceUIDSuffix; }

bool DriverClient::available() {
  std::uint32_t device = 0;
  return look_up(device) == 0 && device != 0;
}

AudioStatus DriverClient::configure(bool microphone, bool speaker) {
  std::uint32_t device = 0;
  if (look_up(device) != 0 || device == 0) {
    if (microphone || speaker) return kStatusBadDevice;
    // The device is gone: switching off still gives the defaults back.
    give_back(ca::kAudioHardwarePropertyDefaultInputDevice, configured_, saved_input_);
    give_back(ca::kAudioHardwarePropertyDefaultOutputDevice, configured_, saved_output_);
    mic_on_ = speaker_on_ = false;
    return 0;
  }
  if (device == configured_ && microphone == mic_on_ && speaker == speaker_on_ && have_nonce_) return 0;
  if (!have_nonce_) {
    if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) return kStatusRandomFailed;
    have_nonce_ = true;
  }
  std::array<std::uint8_t, ca::kOrbaluneAudioConfigurationSize> record{};
  record[0] = ca::kOrbaluneAudioConfigurationVersion;
  record[1] = microphone ? 1 : 0;
  record[2] = speaker ? 1 : 0;
  std::memcpy(record.data() + 4, nonce_.data(), nonce_.size());
  if (const auto status = set_data(device, ca::kOrbaluneAudioConfiguration, record.data(), record.size()); status != 0)
    return status;
  configured_ = device;

  AudioStatus failed = 0;
  if (microphone && !mic_on_) {
    std::uint32_t current = 0;
    failed = get_default(ca::kAudioHardwarePropertyDefaultInputDevice, current);
    if (failed == 0) {
      saved_input_ = current;
      failed = set_default(ca::kAudioHardwarePropertyDefaultInputDevice, device);
    }
  }
  if (speaker && failed == 0 && !speaker_on_) {
    std::uint32_t current = 0;
    failed = get_default(ca::kAudioHardwarePropertyDefaultOutputDevice, current);
    if (failed == 0) {
      saved_output_ = current;
      failed = set_default(ca::kAudioHardwarePropertyDefaultOutputDevice, device);
    }
  }
  if (failed != 0) {
    give_back(ca::kAudioHardwarePropertyDefaultInputDevice, configured_, saved_input_);
    give_back(ca::kAudioHardwarePropertyDefaultOutputDevice, configured_, saved_output_);
    record[1] = record[2] = 0;
    (void)set_data(device, ca::kOrbaluneAudioConfiguration, record.data(), record.size());
    mic_on_ = speaker_on_ = false;
    return failed;
  }
  if (!microphone) give_back(ca::kAudioHardwarePropertyDefaultInputDevice, configured_, saved_input_);
  if (!speaker) give_back(ca::kAudioHardwarePropertyDefaultOutputDevice, configured_, saved_output_);
  mic_on_ = microphone;
  speaker_on_ = speaker;
  return 0;
}

AudioStatus DriverClient::publish(std::span<const std::uint8_t> samples) {
  if (samples.empty() || samples.size() % 2 != 0 || samples.size() > 1920 || !mic_on_) return kStatusIllegalOperation;
  std::array<std::uint8_t, ca::kOrbaluneAudioMicrophoneMaxSize> data;
  std::memcpy(data.data(), nonce_.data(), nonce_.size());
  std::memcpy(data.data() + nonce_.size(), samples.data(), samples.size());
  return set_data(configured_, ca::kOrbaluneAudioMicrophone, data.data(), nonce_.size() + samples.size());
}

std::size_t DriverClient::take(std::span<std::uint8_t> buffer) {
  if (buffer.size() <= 1 || !speaker_on_) return 0;
  DataRef qualifier(cf::CFDataCreate(nullptr, nonce_.data(), static_cast<cf::CFIndex>(nonce_.size())));
  if (!qualifier.data) return 0;
  cf::CFDataRef q = qualifier.data;
  cf::CFDataRef result = nullptr;
  ca::UInt32 size = sizeof result;
  const auto status = ca::get_property_data(configured_, global(ca::kOrbaluneAudioSpeaker), sizeof q, &q, &size, &result);
  DataRef answer(status == 0 && size == sizeof result ? result : nullptr);
  if (status == 0 && size != sizeof result) return 0;
  if (status != 0 || cf::CFGetTypeID(answer.data) != cf::kCFDataTypeID) return 0;
  const auto length = static_cast<std::size_t>(cf::CFDataGetLength(answer.data));
  if (length % 2 != 0 || length > buffer.size()) return 0;
  if (length > 0) std::memcpy(buffer.data(), cf::CFDataGetBytePtr(answer.data), length);
  return length;
}

}  // namespace camera_audio
