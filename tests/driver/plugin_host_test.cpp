// The real OrbaluneAudio.so, loaded with dlopen into this test host the way the audio server
// loads it: factory, reference counting, Initialize with a recording host, the property tables,
// and the CoreFoundation objects that cross between host and plug-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/cf.h"
#include "platform/coreaudio_types.h"

namespace {

namespace ca = platform::coreaudio;
namespace cf = platform::cf;

const std::string kPrefix = ORBALUNE_APP_ID_PREFIX;

struct Plugin {
  void* handle = nullptr;
  ca::AudioServerPlugInFactoryFunction factory = nullptr;
  ca::AudioServerPlugInDriverRef driver = nullptr;
};

// Loaded once and never unloaded: objects it created may outlive a test.
const Plugin& plugin() {
  static Plugin loaded = [] {
    Plugin p;
    p.handle = dlopen(ORBALUNE_AUDIO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (p.handle == nullptr) return p;
    p.factory = reinterpret_cast<ca::AudioServerPlugInFactoryFunction>(dlsym(p.handle, ca::kOrbaluneAudioFactoryName));
    if (p.factory == nullptr) return p;
    cf::CFUUIDRef type = cf::CFUUIDCreateFromUUIDBytes(nullptr, ca::kAudioServerPlugInTypeUUID);
    p.driver = static_cast<ca::AudioServerPlugInDriverRef>(p.factory(nullptr, type));
    cf::CFRelease(type);
    return p;
  }();
  return loaded;
}

class PluginHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(plugin().handle, nullptr) << dlerror();
    ASSERT_NE(plugin().factory, nullptr);
    ASSERT_NE(plugin().driver, nullptr);
    driver = plugin().driver;
    table = *driver;
  }

  ca::UInt32 refs() {
    ca::UInt32 count = table->AddRef(driver);
    table->Release(driver);
    return count - 1;
  }

  static ca::AudioObjectPropertyAddress address(ca::AudioObjectPropertySelector selector,
                                                ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, ca::kAudioObjectPropertyElementMain};
  }

  struct Answer {
    ca::OSStatus status = 0;
    std::vector<std::uint8_t> bytes;
  };
  Answer get(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
             ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal, ca::UInt32 room = 256,
             ca::UInt32 qualifier_size = 0, const void* qualifier = nullptr) {
    auto a = address(selector, scope);
    std::vector<std::uint8_t> out(std::max<ca::UInt32>(room, 1), 0);
    ca::UInt32 size = 0xdead;
    Answer answer;
    answer.status = table->GetPropertyData(driver, object, getpid(), &a, qualifier_size, qualifier, room, &size, out.data());
    if (answer.status == 0) answer.bytes.assign(out.begin(), out.begin() + size);
    return answer;
  }
  template <class T>
  std::vector<T> values(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
                        ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
    Answer answer = get(object, selector, scope);
    EXPECT_EQ(answer.status, 0) << object;
    EXPECT_EQ(answer.bytes.size() % sizeof(T), 0u);
    std::vector<T> result(answer.bytes.size() / sizeof(T));
    if (!result.empty()) std::memcpy(result.data(), answer.bytes.data(), answer.bytes.size());
    return result;
  }
  ca::UInt32 u32(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
                 ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
    auto v = values<ca::UInt32>(object, selector, scope);
    EXPECT_EQ(v.size(), 1u) << object;
    return v.empty() ? 0xffffffffu : v[0];
  }
  float f32(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector) {
    auto v = values<float>(object, selector);
    return v.empty() ? -1.0f : v[0];
  }
  // A string property, released after reading.
  std::string text(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector) {
    Answer answer = get(object, selector);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.bytes.size(), sizeof(cf::CFStringRef));
    if (answer.bytes.size() != sizeof(cf::CFStringRef)) return "<none>";
    cf::CFStringRef s;
    std::memcpy(&s, answer.bytes.data(), sizeof s);
    EXPECT_EQ(cf::CFGetTypeID(s), cf::kCFStringTypeID);
    std::string result(cf::string_view_of(s));
    cf::CFRelease(s);
    return result;
  }
  ca::OSStatus set(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector, const void* data, ca::UInt32 size) {
    auto a = address(selector);
    return table->SetPropertyData(driver, object, getpid(), &a, 0, nullptr, size, data);
  }

  ca::AudioServerPlugInDriverRef driver = nullptr;
  ca::AudioServerPlugInDriverInterface* table = nullptr;
};

TEST_F(PluginHost, FactoryAnswersForThePlugInTypeOnly) {
  ca::UInt32 before = refs();
  cf::CFUUIDRef type = cf::CFUUIDCreateFromUUIDBytes(nullptr, ca::kAudioServerPlugInTypeUUID);
  EXPECT_EQ(plugin().factory(nullptr, type), static_cast<void*>(driver));
  cf::CFRelease(type);
  cf::CFUUIDBytes other_bytes = ca::kAudioServerPlugInTypeUUID;
  other_bytes.bytes[15] ^= 1;
  for (cf::CFUUIDBytes bytes : {ca::kAudioServerPlugInDriverInterfaceUUID, ca::IUnknownUUID, other_bytes}) {
    cf::CFUUIDRef uuid = cf::CFUUIDCreateFromUUIDBytes(nullptr, bytes);
    EXPECT_EQ(plugin().factory(nullptr, uuid), nullptr);
    cf::CFRelease(uuid);
  }
  EXPECT_EQ(plugin().factory(nullptr, nullptr), nullptr);
  EXPECT_EQ(refs(), before);
}

TEST_F(PluginHost, ReferenceCountsNeverDropBelowOne) {
  EXPECT_EQ(table->QueryInterface(driver, ca::IUnknownUUID, nullptr), ca::E_POINTER);
  ca::UInt32 before = refs();
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(table->QueryInterface(driver, ca::kAudioServerPlugInTypeUUID, &out), ca::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(refs(), before);
  EXPECT_EQ(table->QueryInterface(driver, ca::IUnknownUUID, &out), ca::S_OK);
  EXPECT_EQ(out, static_cast<void*>(driver));
  EXPECT_EQ(table->QueryInterface(driver, ca::kAudioServerPlugInDriverInterfaceUUID, &out), ca::S_OK);
  EXPECT_EQ(out, static_cast<void*>(driver));
  EXPECT_EQ(refs(), before + 2);
  EXPECT_EQ(table->AddRef(driver), before + 3);
  for (ca::UInt32 expected = before + 2; expected >= 1; --expected) {
    EXPECT_EQ(table->Release(driver), expected);
  }
  EXPECT_EQ(table->Release(driver), 1u);
  EXPECT_EQ(table->Release(driver), 1u);
  EXPECT_EQ(refs(), 1u);
  // A reference that is not the driver's changes nothing.
  int not_a_driver = 0;
  EXPECT_EQ(table->AddRef(&not_a_driver), 0u);
  EXPECT_EQ(refs(), 1u);
  // Creation and destruction of devices are not supported.
  ca::AudioObjectID device = 0;
  EXPECT_EQ(table->CreateDevice(driver, nullptr, nullptr, &device), ca::kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(table->DestroyDevice(driver, 2), ca::kAudioHardwareUnsupportedOperationError);
}

struct Recorded {
  const ca::AudioServerPlugInHostInterface* host;
  ca::AudioObjectID object;
  std::vector<ca::AudioObjectPropertySelector> selectors;
};
std::vector<Recorded> g_changes;

ca::OSStatus record_change(const ca::AudioServerPlugInHostInterface* host, ca::AudioObjectID object, ca::UInt32 count,
                           const ca::AudioObjectPropertyAddress* addresses) {
  Recorded r{host, object, {}};
  for (ca::UInt32 i = 0; i < count; ++i) r.selectors.push_back(addresses[i].mSelector);
  g_changes.push_back(r);
  return 0;
}

TEST_F(PluginHost, InitializeWithARecordingHostThatHearsOfControlChanges) {
  static ca::AudioServerPlugInHostInterface host;
  host.PropertiesChanged = &record_change;
  int wrong = 0;
  EXPECT_EQ(table->Initialize(reinterpret_cast<ca::AudioServerPlugInDriverRef>(&wrong), &host),
            ca::kAudioHardwareBadObjectError);
  ASSERT_EQ(table->Initialize(driver, &host), 0);
  g_changes.clear();

  float half = 0.5f;
  ASSERT_EQ(set(5, ca::kAudioLevelControlPropertyScalarValue, &half, 4), 0);
  ca::UInt32 on = 1, off = 0;
  ASSERT_EQ(set(8, ca::kAudioBooleanControlPropertyValue, &on, 4), 0);
  // Refused sets tell nobody.
  float nan = std::nanf("");
  EXPECT_EQ(set(6, ca::kAudioLevelControlPropertyScalarValue, &nan, 4), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(set(6, ca::kAudioLevelControlPropertyScalarValue, &half, 8), ca::kAudioHardwareBadPropertySizeError);
  ASSERT_EQ(g_changes.size(), 2u);
  EXPECT_EQ(g_changes[0].host, &host);
  EXPECT_EQ(g_changes[0].object, 5u);
  EXPECT_EQ(g_changes[0].selectors, (std::vector<ca::UInt32>{ca::kAudioLevelControlPropertyScalarValue}));
  EXPECT_EQ(g_changes[1].object, 8u);
  EXPECT_EQ(g_changes[1].selectors, (std::vector<ca::UInt32>{ca::kAudioBooleanControlPropertyValue}));
  EXPECT_EQ(u32(8, ca::kAudioBooleanControlPropertyValue), 1u);

  float one = 1.0f;
  ASSERT_EQ(set(5, ca::kAudioLevelControlPropertyScalarValue, &one, 4), 0);
  ASSERT_EQ(set(8, ca::kAudioBooleanControlPropertyValue, &off, 4), 0);
}

TEST_F(PluginHost, ClassesOwnersNamesAndManufacturerOfEveryObject) {
  struct Row {
    ca::AudioObjectID object;
    ca::AudioClassID class_id, base_class;
    ca::AudioObjectID owner;
    const char* name;
    std::vector<ca::AudioObjectID> owned;
  };
  std::vector<Row> rows = {
      {1, ca::kAudioPlugInClassID, ca::kAudioObjectClassID, 0, "Orbalune Audio", {2}},
      {2, ca::kAudioDeviceClassID, ca::kAudioObjectClassID, 1, "Orbalune Audio", {3, 4, 5, 6, 7, 8}},
      {3, ca::kAudioStreamClassID, ca::kAudioObjectClassID, 2, "Phone microphone", {}},
      {4, ca::kAudioStreamClassID, ca::kAudioObjectClassID, 2, "Phone speaker", {}},
      {5, ca::kAudioVolumeControlClassID, ca::kAudioLevelControlClassID, 2, "Speaker volume", {}},
      {6, ca::kAudioVolumeControlClassID, ca::kAudioLevelControlClassID, 2, "Microphone level", {}},
      {7, ca::kAudioMuteControlClassID, ca::kAudioBooleanControlClassID, 2, "Speaker volume", {}},
      {8, ca::kAudioMuteControlClassID, ca::kAudioBooleanControlClassID, 2, "Microphone level", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.object);
    EXPECT_EQ(u32(row.object, ca::kAudioObjectPropertyClass), row.class_id);
    EXPECT_EQ(u32(row.object, ca::kAudioObjectPropertyBaseClass), row.base_class);
    EXPECT_EQ(u32(row.object, ca::kAudioObjectPropertyOwner), row.owner);
    EXPECT_EQ(text(row.object, ca::kAudioObjectPropertyManufacturer), "Orbalune");
    EXPECT_EQ(text(row.object, ca::kAudioObjectPropertyName), row.name);
    EXPECT_EQ(values<ca::AudioObjectID>(row.object, ca::kAudioObjectPropertyOwnedObjects), row.owned);
  }
  EXPECT_EQ(get(0, ca::kAudioObjectPropertyClass).status, ca::kAudioHardwareBadObjectError);
  EXPECT_EQ(get(9, ca::kAudioObjectPropertyClass).status, ca::kAudioHardwareBadObjectError);
}

TEST_F(PluginHost, PlugInAndDeviceProperties) {
  EXPECT_EQ(values<ca::AudioObjectID>(1, ca::kAudioPlugInPropertyDeviceList), (std::vector<ca::AudioObjectID>{2}));
  EXPECT_EQ(text(1, ca::kAudioPlugInPropertyResourceBundle), "");
  EXPECT_EQ(text(1, ca::kAudioPlugInPropertyBundleID), kPrefix + ".desktop.audio");
  EXPECT_EQ(text(2, ca::kAudioDevicePropertyDeviceUID), kPrefix + ".audio.device");
  EXPECT_EQ(text(2, ca::kAudioDevicePropertyModelUID), kPrefix + ".audio.model");
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyTransportType), ca::kAudioDeviceTransportTypeVirtual);
  EXPECT_EQ(values<ca::AudioObjectID>(2, ca::kAudioDevicePropertyRelatedDevices), (std::vector<ca::AudioObjectID>{2}));
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyClockDomain), 0u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceIsAlive), 1u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceCanBeDefaultDevice), 1u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceCanBeDefaultSystemDevice), 1u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertySafetyOffset), 0u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyIsHidden), 0u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyZeroTimeStampPeriod), 512u);
  EXPECT_EQ(values<ca::AudioObjectID>(2, ca::kAudioObjectPropertyControlList), (std::vector<ca::AudioObjectID>{5, 6, 7, 8}));
  EXPECT_EQ(values<double>(2, ca::kAudioDevicePropertyNominalSampleRate), (std::vector<double>{48000.0}));
  EXPECT_EQ(values<double>(2, ca::kAudioDevicePropertyAvailableNominalSampleRates), (std::vector<double>{48000.0, 48000.0}));
  // Scopes.
  EXPECT_EQ(values<ca::AudioObjectID>(2, ca::kAudioDevicePropertyStreams, ca::kAudioObjectPropertyScopeGlobal),
            (std::vector<ca::AudioObjectID>{3, 4}));
  EXPECT_EQ(values<ca::AudioObjectID>(2, ca::kAudioDevicePropertyStreams, ca::kAudioObjectPropertyScopeOutput),
            (std::vector<ca::AudioObjectID>{4}));
  EXPECT_EQ(values<ca::AudioObjectID>(2, ca::kAudioDevicePropertyStreams, ca::kAudioObjectPropertyScopeInput),
            (std::vector<ca::AudioObjectID>{3}));
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyLatency, ca::kAudioObjectPropertyScopeInput), 960u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyLatency, ca::kAudioObjectPropertyScopeOutput), 0u);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyLatency, ca::kAudioObjectPropertyScopeGlobal), 0u);
  // The custom property list.
  auto custom = values<ca::AudioServerPlugInCustomPropertyInfo>(2, ca::kAudioObjectPropertyCustomPropertyInfoList);
  ASSERT_EQ(custom.size(), 3u);
  const ca::UInt32 plst = ca::kAudioServerPlugInCustomPropertyDataTypeCFPropertyList;
  EXPECT_EQ(custom[0].mSelector, ca::kOrbaluneAudioConfiguration);
  EXPECT_EQ(custom[1].mSelector, ca::kOrbaluneAudioMicrophone);
  EXPECT_EQ(custom[2].mSelector, ca::kOrbaluneAudioSpeaker);
  for (const auto& entry : custom) EXPECT_EQ(entry.mPropertyDataType, plst);
  EXPECT_EQ(custom[0].mQualifierDataType, 0u);
  EXPECT_EQ(custom[1].mQualifierDataType, 0u);
  EXPECT_EQ(custom[2].mQualifierDataType, plst);
  // Running follows the IO clients; a stop without a start leaves none.
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(table->StopIO(driver, 2, 1), 0);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(table->StartIO(driver, 2, 1), 0);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceIsRunning), 1u);
  EXPECT_EQ(table->StopIO(driver, 2, 1), 0);
  EXPECT_EQ(u32(2, ca::kAudioDevicePropertyDeviceIsRunning), 0u);
  EXPECT_EQ(table->StartIO(driver, 3, 1), ca::kAudioHardwareBadObjectError);
  // Unanswered selectors, short buffers, bad arguments.
  EXPECT_EQ(get(2, ca::char_code("icon")).status, ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(get(2, ca::kAudioStreamPropertyDirection).status, ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(get(2, ca::kAudioDevicePropertyStreams, ca::kAudioObjectPropertyScopeGlobal, 4).status,
            ca::kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(get(2, ca::kAudioDevicePropertyNominalSampleRate, ca::kAudioObjectPropertyScopeGlobal, 7).status,
            ca::kAudioHardwareBadPropertySizeError);
  auto a = address(ca::kAudioObjectPropertyClass);
  ca::UInt32 size = 0, value = 0;
  EXPECT_EQ(table->GetPropertyData(driver, 2, 0, nullptr, 0, nullptr, 4, &size, &value), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table->GetPropertyData(driver, 2, 0, &a, 0, nullptr, 4, nullptr, &value), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table->GetPropertyData(driver, 2, 0, &a, 0, nullptr, 4, &size, nullptr), ca::kAudioHardwareIllegalOperationError);
  int wrong = 0;
  EXPECT_EQ(table->GetPropertyData(reinterpret_cast<ca::AudioServerPlugInDriverRef>(&wrong), 2, 0, &a, 0, nullptr, 4,
                                   &size, &value),
            ca::kAudioHardwareBadObjectError);
}

TEST_F(PluginHost, StreamPropertiesAndFormats) {
  for (ca::AudioObjectID stream : {3u, 4u}) {
    SCOPED_TRACE(stream);
    bool input = stream == 3;
    EXPECT_EQ(u32(stream, ca::kAudioStreamPropertyIsActive), 1u);
    EXPECT_EQ(u32(stream, ca::kAudioStreamPropertyDirection), input ? 1u : 0u);
    EXPECT_EQ(u32(stream, ca::kAudioStreamPropertyTerminalType),
              input ? ca::kAudioStreamTerminalTypeMicrophone : ca::kAudioStreamTerminalTypeSpeaker);
    EXPECT_EQ(u32(stream, ca::kAudioStreamPropertyStartingChannel), 1u);
    EXPECT_EQ(u32(stream, ca::kAudioStreamPropertyLatency), 0u);
    for (auto selector : {ca::kAudioStreamPropertyVirtualFormat, ca::kAudioStreamPropertyPhysicalFormat}) {
      auto formats = values<ca::AudioStreamBasicDescription>(stream, selector);
      ASSERT_EQ(formats.size(), 1u);
      const auto& f = formats[0];
      EXPECT_EQ(f.mSampleRate, 48000.0);
      EXPECT_EQ(f.mFormatID, ca::kAudioFormatLinearPCM);
      EXPECT_EQ(f.mFormatFlags, 9u);
      EXPECT_EQ(f.mBytesPerPacket, 4u);
      EXPECT_EQ(f.mFramesPerPacket, 1u);
      EXPECT_EQ(f.mBytesPerFrame, 4u);
      EXPECT_EQ(f.mChannelsPerFrame, 1u);
      EXPECT_EQ(f.mBitsPerChannel, 32u);
      // Setting the same format changes nothing; anything else is refused.
      EXPECT_EQ(set(stream, selector, &f, sizeof f), 0);
      auto other = f;
      other.mSampleRate = 44100.0;
      EXPECT_EQ(set(stream, selector, &other, sizeof other), ca::kAudioDeviceUnsupportedFormatError);
      EXPECT_EQ(set(stream, selector, &f, 36), ca::kAudioDeviceUnsupportedFormatError);
    }
    for (auto selector : {ca::kAudioStreamPropertyAvailableVirtualFormats, ca::kAudioStreamPropertyAvailablePhysicalFormats}) {
      auto ranged = values<ca::AudioStreamRangedDescription>(stream, selector);
      ASSERT_EQ(ranged.size(), 1u);
      EXPECT_EQ(ranged[0].mFormat.mSampleRate, 48000.0);
      EXPECT_EQ(ranged[0].mSampleRateRange.mMinimum, 48000.0);
      EXPECT_EQ(ranged[0].mSampleRateRange.mMaximum, 48000.0);
    }
    ca::UInt32 one = 1;
    EXPECT_EQ(set(stream, ca::kAudioStreamPropertyIsActive, &one, 4), ca::kAudioHardwareUnknownPropertyError);
  }
}

TEST_F(PluginHost, ControlsClampRefuseNonFiniteValuesAndConvertDecibels) {
  struct Row {
    ca::AudioObjectID object;
    ca::AudioObjectPropertyScope scope;
  };
  for (Row row : {Row{5, ca::kAudioObjectPropertyScopeOutput}, Row{6, ca::kAudioObjectPropertyScopeInput},
                  Row{7, ca::kAudioObjectPropertyScopeOutput}, Row{8, ca::kAudioObjectPropertyScopeInput}}) {
    EXPECT_EQ(u32(row.object, ca::kAudioControlPropertyScope), row.scope);
    EXPECT_EQ(u32(row.object, ca::kAudioControlPropertyElement), 0u);
  }
  for (ca::AudioObjectID level : {5u, 6u}) {
    SCOPED_TRACE(level);
    struct Case {
      float set;
      float stored;
    };
    for (Case c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.25f, 0.25f}}) {
      ASSERT_EQ(set(level, ca::kAudioLevelControlPropertyScalarValue, &c.set, 4), 0);
      EXPECT_EQ(f32(level, ca::kAudioLevelControlPropertyScalarValue), c.stored) << c.set;
    }
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
      EXPECT_EQ(set(level, ca::kAudioLevelControlPropertyScalarValue, &bad, 4), ca::kAudioHardwareIllegalOperationError);
      EXPECT_EQ(set(level, ca::kAudioLevelControlPropertyDecibelValue, &bad, 4), ca::kAudioHardwareIllegalOperationError);
    }
    EXPECT_EQ(f32(level, ca::kAudioLevelControlPropertyScalarValue), 0.25f);
    // Decibels.
    float db = -96.0f;
    ASSERT_EQ(set(level, ca::kAudioLevelControlPropertyDecibelValue, &db, 4), 0);
    EXPECT_NEAR(f32(level, ca::kAudioLevelControlPropertyScalarValue), 1.585e-5f, 1e-7f);
    float zero = 0.0f;
    ASSERT_EQ(set(level, ca::kAudioLevelControlPropertyScalarValue, &zero, 4), 0);
    float silence = f32(level, ca::kAudioLevelControlPropertyDecibelValue);
    EXPECT_TRUE(std::isfinite(silence));
    EXPECT_NEAR(silence, -96.0f, 0.01f);
    db = 6.0f;  // above the range: clamped to full level
    ASSERT_EQ(set(level, ca::kAudioLevelControlPropertyDecibelValue, &db, 4), 0);
    EXPECT_EQ(f32(level, ca::kAudioLevelControlPropertyScalarValue), 1.0f);
    EXPECT_EQ(values<double>(level, ca::kAudioLevelControlPropertyDecibelRange), (std::vector<double>{-96.0, 0.0}));
    // Conversions work in place on the caller's buffer.
    auto a = address(ca::kAudioLevelControlPropertyConvertScalarToDecibels);
    float x = 0.1f;
    ca::UInt32 size = 0;
    ASSERT_EQ(table->GetPropertyData(driver, level, 0, &a, 0, nullptr, 4, &size, &x), 0);
    EXPECT_NEAR(x, -20.0f, 1e-4f);
    a.mSelector = ca::kAudioLevelControlPropertyConvertDecibelsToScalar;
    ASSERT_EQ(table->GetPropertyData(driver, level, 0, &a, 0, nullptr, 4, &size, &x), 0);
    EXPECT_NEAR(x, 0.1f, 1e-6f);
    EXPECT_EQ(table->GetPropertyData(driver, level, 0, &a, 0, nullptr, 2, &size, &x), ca::kAudioHardwareUnknownPropertyError);
    ca::UInt32 one = 1;
    EXPECT_EQ(set(level, ca::kAudioBooleanControlPropertyValue, &one, 4), ca::kAudioHardwareUnknownPropertyError);
  }
  for (ca::AudioObjectID mute : {7u, 8u}) {
    ca::UInt32 value = 5;
    ASSERT_EQ(set(mute, ca::kAudioBooleanControlPropertyValue, &value, 4), 0);
    EXPECT_EQ(u32(mute, ca::kAudioBooleanControlPropertyValue), 1u);
    value = 0;
    ASSERT_EQ(set(mute, ca::kAudioBooleanControlPropertyValue, &value, 4), 0);
    EXPECT_EQ(u32(mute, ca::kAudioBooleanControlPropertyValue), 0u);
    EXPECT_EQ(set(mute, ca::kAudioBooleanControlPropertyValue, &value, 1), ca::kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(get(mute, ca::kAudioLevelControlPropertyScalarValue).status, ca::kAudioHardwareUnknownPropertyError);
  }
  float one = 1.0f;
  ASSERT_EQ(set(5, ca::kAudioLevelControlPropertyScalarValue, &one, 4), 0);
  ASSERT_EQ(set(6, ca::kAudioLevelControlPropertyScalarValue, &one, 4), 0);
  // Sets on the plug-in, the device's standard properties and unknown objects are refused.
  EXPECT_EQ(set(1, ca::kAudioObjectPropertyName, &one, 4), ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(set(2, ca::kAudioDevicePropertyNominalSampleRate, &one, 4), ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(set(9, ca::kAudioObjectPropertyName, &one, 4), ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(set(5, ca::kAudioLevelControlPropertyScalarValue, nullptr, 4), ca::kAudioHardwareIllegalOperationError);
}

TEST_F(PluginHost, TranslateUIDNeedsAStringQualifier) {
  auto translate = [&](ca::UInt32 qualifier_size, const void* qualifier) {
    return get(1, ca::kAudioPlugInPropertyTranslateUIDToDevice, ca::kAudioObjectPropertyScopeGlobal, 4, qualifier_size,
               qualifier);
  };
  EXPECT_EQ(translate(0, nullptr).status, ca::kAudioHardwareUnknownPropertyError);
  cf::CFStringRef ours = cf::CFStringCreateWithCString(nullptr, (kPrefix + ".audio.device").c_str(), cf::kCFStringEncodingUTF8);
  cf::CFStringRef other = cf::CFStringCreateWithCString(nullptr, "BuiltInSpeakerDevice", cf::kCFStringEncodingUTF8);
  cf::CFStringRef none = nullptr;
  EXPECT_EQ(translate(4, &ours).status, ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(translate(8, nullptr).status, ca::kAudioHardwareUnknownPropertyError);
  auto answer = translate(8, &ours);
  ASSERT_EQ(answer.status, 0);
  EXPECT_EQ(answer.bytes, (std::vector<std::uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(translate(8, &other).bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(translate(8, &none).bytes, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // The host's strings are only read.
  EXPECT_EQ(cf::CFGetRetainCount(ours), 1);
  cf::CFRelease(ours);
  cf::CFRelease(other);
  // It is there even though it cannot be read without its qualifier.
  auto a = address(ca::kAudioPlugInPropertyTranslateUIDToDevice);
  EXPECT_EQ(table->HasProperty(driver, 1, 0, &a), 1);
  ca::UInt32 size = 0;
  EXPECT_EQ(table->GetPropertyDataSize(driver, 1, 0, &a, 0, nullptr, &size), ca::kAudioHardwareUnknownPropertyError);
}

TEST_F(PluginHost, HasSettableAndSize) {
  struct Row {
    ca::AudioObjectID object;
    ca::AudioObjectPropertySelector selector;
    bool has;
    bool settable;
    ca::UInt32 size;  // for present properties
  };
  std::vector<Row> rows = {
      {2, ca::kOrbaluneAudioConfiguration, true, true, 8},
      {2, ca::kOrbaluneAudioMicrophone, true, true, 8},
      {2, ca::kOrbaluneAudioSpeaker, true, false, 8},
      {2, ca::kAudioDevicePropertyNominalSampleRate, true, false, 8},
      {2, ca::kAudioObjectPropertyOwnedObjects, true, false, 24},
      {2, ca::kAudioObjectPropertyName, true, false, 8},
      {2, ca::kAudioObjectPropertyCustomPropertyInfoList, true, false, 36},
      {3, ca::kAudioStreamPropertyVirtualFormat, true, true, 40},
      {4, ca::kAudioStreamPropertyPhysicalFormat, true, true, 40},
      {4, ca::kAudioStreamPropertyAvailablePhysicalFormats, true, false, 56},
      {4, ca::kAudioStreamPropertyDirection, true, false, 4},
      {5, ca::kAudioLevelControlPropertyScalarValue, true, true, 4},
      {6, ca::kAudioLevelControlPropertyDecibelValue, true, true, 4},
      {6, ca::kAudioLevelControlPropertyDecibelRange, true, false, 16},
      {7, ca::kAudioBooleanControlPropertyValue, true, true, 4},
      {7, ca::kAudioObjectPropertyOwnedObjects, true, false, 0},
      {1, ca::kAudioPlugInPropertyBundleID, true, false, 8},
      {1, ca::kAudioPlugInPropertyDeviceList, true, false, 4},
      {2, ca::char_code("icon"), false, false, 0},
      {3, ca::kOrbaluneAudioConfiguration, false, false, 0},
      {7, ca::kAudioLevelControlPropertyScalarValue, false, false, 0},
      {1, ca::kAudioDevicePropertyDeviceUID, false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.object << " " << std::string(reinterpret_cast<const char*>(&row.selector), 4));
    auto a = address(row.selector);
    EXPECT_EQ(table->HasProperty(driver, row.object, 0, &a), row.has ? 1 : 0);
    ca::Boolean settable = 7;
    ca::UInt32 size = 0;
    if (row.has) {
      EXPECT_EQ(table->IsPropertySettable(driver, row.object, 0, &a, &settable), 0);
      EXPECT_EQ(settable, row.settable ? 1 : 0);
      EXPECT_EQ(table->GetPropertyDataSize(driver, row.object, 0, &a, 0, nullptr, &size), 0);
      EXPECT_EQ(size, row.size);
    } else {
      EXPECT_EQ(table->IsPropertySettable(driver, row.object, 0, &a, &settable), ca::kAudioHardwareUnknownPropertyError);
      EXPECT_NE(table->GetPropertyDataSize(driver, row.object, 0, &a, 0, nullptr, &size), 0);
    }
  }
  auto a = address(ca::kAudioObjectPropertyClass);
  EXPECT_EQ(table->HasProperty(driver, 2, 0, nullptr), 0);
  EXPECT_EQ(table->HasProperty(driver, 9, 0, &a), 0);
  EXPECT_EQ(table->IsPropertySettable(driver, 2, 0, &a, nullptr), ca::kAudioHardwareUnknownPropertyError);
  ca::UInt32 size = 0;
  EXPECT_EQ(table->GetPropertyDataSize(driver, 2, 0, nullptr, 0, nullptr, &size), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table->GetPropertyDataSize(driver, 2, 0, &a, 0, nullptr, nullptr), ca::kAudioHardwareIllegalOperationError);
}

TEST_F(PluginHost, ClockAndIoEntryPoints) {
  ca::Float64 sample_time = -1;
  ca::UInt64 host_time = 0, seed = 0;
  ASSERT_EQ(table->GetZeroTimeStamp(driver, 2, 0, &sample_time, &host_time, &seed), 0);
  EXPECT_EQ(std::fmod(sample_time, 512.0), 0.0);
  EXPECT_EQ(seed, 1u);
  EXPECT_LE(host_time, ca::monotonic_host_time());
  ca::Boolean will = 9, in_place = 9;
  struct Case {
    ca::UInt32 operation;
    bool will;
  };
  for (Case c : {Case{ca::kAudioServerPlugInIOOperationReadInput, true}, Case{ca::kAudioServerPlugInIOOperationWriteMix, true},
                 Case{ca::kAudioServerPlugInIOOperationMixOutput, false}, Case{ca::kAudioServerPlugInIOOperationCycle, false}}) {
    ASSERT_EQ(table->WillDoIOOperation(driver, 2, 0, c.operation, &will, &in_place), 0);
    EXPECT_EQ(will, c.will ? 1 : 0);
    EXPECT_EQ(in_place, 1);
  }
  EXPECT_EQ(table->WillDoIOOperation(driver, 2, 0, ca::kAudioServerPlugInIOOperationReadInput, nullptr, &in_place),
            ca::kAudioHardwareBadObjectError);
  EXPECT_EQ(table->WillDoIOOperation(driver, 4, 0, ca::kAudioServerPlugInIOOperationReadInput, &will, &in_place),
            ca::kAudioHardwareBadObjectError);
  ca::AudioServerPlugInIOCycleInfo cycle{};
  EXPECT_EQ(table->BeginIOOperation(driver, 2, 0, ca::kAudioServerPlugInIOOperationReadInput, 512, &cycle), 0);
  EXPECT_EQ(table->EndIOOperation(driver, 2, 0, ca::kAudioServerPlugInIOOperationReadInput, 512, &cycle), 0);
  EXPECT_EQ(table->BeginIOOperation(driver, 1, 0, ca::kAudioServerPlugInIOOperationReadInput, 512, &cycle),
            ca::kAudioHardwareBadObjectError);
  EXPECT_EQ(table->AddDeviceClient(driver, 2, nullptr), 0);
  EXPECT_EQ(table->RemoveDeviceClient(driver, 2, nullptr), 0);
  EXPECT_EQ(table->AddDeviceClient(driver, 3, nullptr), ca::kAudioHardwareBadObjectError);
  EXPECT_EQ(table->PerformDeviceConfigurationChange(driver, 2, 0, nullptr), 0);
  EXPECT_EQ(table->AbortDeviceConfigurationChange(driver, 5, 0, nullptr), ca::kAudioHardwareBadObjectError);
}

TEST_F(PluginHost, ObjectsCrossingTheBoundaryAreFreedByTheirCreator) {
  // The plug-in's own counters, reached through an object it created.
  auto name = get(2, ca::kAudioObjectPropertyName);
  ASSERT_EQ(name.status, 0);
  cf::CFStringRef probe;
  std::memcpy(&probe, name.bytes.data(), sizeof probe);
  const cf::LiveCounters* plugin_counters = cf::creator_counters(probe);
  ASSERT_NE(plugin_counters, nullptr);
  ASSERT_NE(plugin_counters, &cf::module_counters()) << "the plug-in keeps its own counters";
  std::int64_t plugin_strings = cf::live_objects(*plugin_counters, cf::kCFStringTypeID);
  cf::CFRelease(probe);
  EXPECT_EQ(cf::live_objects(*plugin_counters, cf::kCFStringTypeID), plugin_strings - 1);

  auto baseline = [&] {
    std::vector<std::int64_t> counts;
    for (cf::CFTypeID type : {cf::kCFDataTypeID, cf::kCFStringTypeID, cf::kCFUUIDTypeID}) {
      counts.push_back(cf::live_objects(type));
      counts.push_back(cf::live_objects(*plugin_counters, type));
    }
    return counts;
  };
  auto before = baseline();

  // Strings: read and released; asked about (has, size) where the driver releases them itself;
  // refused for a short buffer.
  for (ca::AudioObjectID object = 1; object <= 8; ++object) {
    text(object, ca::kAudioObjectPropertyManufacturer);
    auto a = address(ca::kAudioObjectPropertyName);
    EXPECT_EQ(table->HasProperty(driver, object, 0, &a), 1);
    ca::UInt32 size = 0;
    EXPECT_EQ(table->GetPropertyDataSize(driver, object, 0, &a, 0, nullptr, &size), 0);
    EXPECT_EQ(get(object, ca::kAudioObjectPropertyName, ca::kAudioObjectPropertyScopeGlobal, 4).status,
              ca::kAudioHardwareBadPropertySizeError);
  }
  for (auto selector : {ca::kAudioDevicePropertyDeviceUID, ca::kAudioDevicePropertyModelUID}) text(2, selector);

  // The configuration and samples, from this process, which is one of the allowed hosts.
  std::vector<std::uint8_t> config = {1, 1, 1, 0};
  for (int i = 0; i < 32; ++i) config.push_back(std::uint8_t(0xa0 + i));
  cf::CFDataRef config_data = cf::CFDataCreate(nullptr, config.data(), cf::CFIndex(config.size()));
  EXPECT_EQ(set(2, ca::kOrbaluneAudioConfiguration, &config_data, 8), 0);
  EXPECT_EQ(cf::CFGetRetainCount(config_data), 1);
  cf::CFRelease(config_data);

  auto reply = get(2, ca::kOrbaluneAudioConfiguration);
  ASSERT_EQ(reply.status, 0);
  cf::CFDataRef reply_data;
  std::memcpy(&reply_data, reply.bytes.data(), sizeof reply_data);
  EXPECT_EQ(std::vector<std::uint8_t>(cf::CFDataGetBytePtr(reply_data), cf::CFDataGetBytePtr(reply_data) + 4),
            (std::vector<std::uint8_t>{1, 1, 1, 0}));
  EXPECT_EQ(cf::creator_counters(reply_data), plugin_counters);
  cf::CFRelease(reply_data);

  std::vector<std::uint8_t> mic(config.begin() + 4, config.end());
  mic.insert(mic.end(), {0x00, 0x40, 0x00, 0xc0});
  cf::CFDataRef mic_data = cf::CFDataCreate(nullptr, mic.data(), cf::CFIndex(mic.size()));
  EXPECT_EQ(set(2, ca::kOrbaluneAudioMicrophone, &mic_data, 8), 0);
  mic[0] ^= 1;
  cf::CFDataRef wrong_data = cf::CFDataCreate(nullptr, mic.data(), cf::CFIndex(mic.size()));
  EXPECT_EQ(set(2, ca::kOrbaluneAudioMicrophone, &wrong_data, 8), ca::kAudioHardwareIllegalOperationError);
  cf::CFRelease(wrong_data);

  auto speaker = get(2, ca::kOrbaluneAudioSpeaker, ca::kAudioObjectPropertyScopeGlobal, 8, 8, &mic_data);
  ASSERT_EQ(speaker.status, 0);
  cf::CFDataRef speaker_data;
  std::memcpy(&speaker_data, speaker.bytes.data(), sizeof speaker_data);
  EXPECT_EQ(cf::CFGetTypeID(speaker_data), cf::kCFDataTypeID);
  EXPECT_LE(cf::CFDataGetLength(speaker_data), 1920);
  cf::CFRelease(speaker_data);
  cf::CFRelease(mic_data);

  // 'omic' reads as a null reference.
  auto omic = get(2, ca::kOrbaluneAudioMicrophone);
  EXPECT_EQ(omic.bytes, std::vector<std::uint8_t>(8, 0));

  EXPECT_EQ(baseline(), before);
}

}  // namespace
