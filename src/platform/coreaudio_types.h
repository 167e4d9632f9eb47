// The audio server plug-in interface as the simulated Mac offers it: property addresses, status
// codes, class and selector codes, stream formats, the driver interface table that a plug-in
// hands to its host and the host interface table that the host passes back, plus the host clock.
//
// Header-only, so the audio plug-in (which links none of our libraries) and the system audio
// server stand-in share one set of declarations; both are built by the same compiler, so the
// tables and structures have the same layout on both sides. CoreFoundation objects that cross
// between the two are those of platform/cf.h.
//
// Host time: nanoseconds of CLOCK_MONOTONIC, with a time base of 1/1 (ticks × 1 ÷ 1 = ns).
// Code that keeps a device clock takes a `HostClock`, so tests can inject the time.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

#include "platform/cf.h"

namespace platform::coreaudio {

using OSStatus = std::int32_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt32 = std::int32_t;
using Float32 = float;
using Float64 = double;
using Boolean = std::uint8_t;
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LPVOID = void*;
using REFIID = cf::CFUUIDBytes;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// A four-character code as the big-endian number CoreAudio uses ('nope' = 0x6e6f7065).
constexpr UInt32 char_code(const char (&code)[5]) {
  return (UInt32(std::uint8_t(code[0])) << 24) | (UInt32(std::uint8_t(code[1])) << 16) |
         (UInt32(std::uint8_t(code[2])) << 8) | UInt32(std::uint8_t(code[3]));
}

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = 0;
  AudioObjectPropertyElement mElement = 0;
};

// ---- status codes

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(char_code("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(char_code("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(char_code("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(char_code("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(char_code("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(char_code("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(char_code("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(char_code("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(char_code("unop"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(char_code("!dat"));
inline constexpr OSStatus kAudioDevicePermissionsError = OSStatus(char_code("!hog"));
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);
inline constexpr HRESULT E_POINTER = HRESULT(0x80000005u);

// ---- objects, scopes, elements

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = char_code("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = char_code("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = char_code("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = char_code("ptru");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = char_code("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xffffffffu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = char_code("****");

// ---- classes

inline constexpr AudioClassID kAudioObjectClassID = char_code("aobj");
inline constexpr AudioClassID kAudioSystemObjectClassID = char_code("asys");
inline constexpr AudioClassID kAudioPlugInClassID = char_code("aplg");
inline constexpr AudioClassID kAudioDeviceClassID = char_code("adev");
inline constexpr AudioClassID kAudioStreamClassID = char_code("astr");
inline constexpr AudioClassID kAudioControlClassID = char_code("actl");
inline constexpr AudioClassID kAudioLevelControlClassID = char_code("levl");
inline constexpr AudioClassID kAudioVolumeControlClassID = char_code("vlme");
inline constexpr AudioClassID kAudioBooleanControlClassID = char_code("togl");
inline constexpr AudioClassID kAudioMuteControlClassID = char_code("mute");

// ---- selectors: every object

inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = char_code("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = char_code("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = char_code("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = char_code("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = char_code("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = char_code("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = char_code("ctrl");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = char_code("cust");

// ---- selectors: the system object

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = char_code("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = char_code("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = char_code("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = char_code("sOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = char_code("uidd");

// ---- selectors: plug-ins

inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = char_code("piid");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = char_code("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = char_code("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = char_code("rsrc");

// ---- selectors: devices

inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = char_code("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = char_code("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = char_code("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = char_code("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = char_code("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = char_code("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = char_code("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = char_code("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = char_code("sflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = char_code("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = char_code("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = char_code("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = char_code("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = char_code("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = char_code("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = char_code("ring");

// ---- selectors: streams

inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = char_code("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = char_code("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = char_code("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = char_code("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = char_code("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = char_code("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = char_code("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = char_code("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = char_code("pfta");

// ---- selectors: controls

inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = char_code("cscp");
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = char_code("celm");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = char_code("lcsv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = char_code("lcdv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = char_code("lcdr");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = char_code("lcsd");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = char_code("lcds");
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = char_code("bcvl");

// ---- values

inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = char_code("virt");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = char_code("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = char_code("spkr");
inline constexpr AudioFormatID kAudioFormatLinearPCM = char_code("lpcm");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

// Data types of custom properties ('plst': a property-list reference, 'cfst': a string reference).
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeNone = 0;
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = char_code("cfst");
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = char_code("plst");

// ---- IO operations

inline constexpr UInt32 kAudioServerPlugInIOOperationThread = char_code("thrd");
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = char_code("cycl");
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = char_code("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = char_code("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = char_code("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = char_code("pout");
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = char_code("mixo");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = char_code("pmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = char_code("cmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = char_code("rite");

// ---- structures

// One linear PCM format: 40 bytes.
struct AudioStreamBasicDescription {
  Float64 mSampleRate = 0;
  AudioFormatID mFormatID = 0;
  AudioFormatFlags mFormatFlags = 0;
  UInt32 mBytesPerPacket = 0;
  UInt32 mFramesPerPacket = 0;
  UInt32 mBytesPerFrame = 0;
  UInt32 mChannelsPerFrame = 0;
  UInt32 mBitsPerChannel = 0;
  UInt32 mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioValueRange {
  Float64 mMinimum = 0;
  Float64 mMaximum = 0;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

// One entry of kAudioObjectPropertyCustomPropertyInfoList: 12 bytes.
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector = 0;
  UInt32 mPropertyDataType = 0;
  UInt32 mQualifierDataType = 0;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

struct SMPTETime {
  std::int16_t mSubframes = 0;
  std::int16_t mSubframeDivisor = 0;
  UInt32 mCounter = 0;
  UInt32 mType = 0;
  UInt32 mFlags = 0;
  std::int16_t mHours = 0;
  std::int16_t mMinutes = 0;
  std::int16_t mSeconds = 0;
  std::int16_t mFrames = 0;
};

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioTimeStamp {
  Float64 mSampleTime = 0;
  UInt64 mHostTime = 0;
  Float64 mRateScalar = 0;
  UInt64 mWordClockTime = 0;
  SMPTETime mSMPTETime;
  UInt32 mFlags = 0;
  UInt32 mReserved = 0;
};

struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter = 0;
  UInt32 mNominalIOBufferFrameSize = 0;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mCurrentTime;
  Float64 mDeviceHostTicksPerFrame = 0;
};

struct AudioServerPlugInClientInfo {
  UInt32 mClientID = 0;
  pid_t mProcessID = 0;
  Boolean mIsNativeEndian = 1;
  cf::CFStringRef mBundleID = nullptr;
};

// ---- the host interface (the audio server, passed to Initialize)

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

struct AudioServerPlugInHostInterface {
  UInt32 mSize = sizeof(AudioServerPlugInHostInterface);
  // Tells the host that the listed properties of the object changed.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 numberAddresses,
                                const AudioObjectPropertyAddress* addresses) = nullptr;
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, cf::CFStringRef key, cf::CFPropertyListRef* outData) = nullptr;
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, cf::CFStringRef key, cf::CFPropertyListRef data) = nullptr;
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, cf::CFStringRef key) = nullptr;
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                               void* changeInfo) = nullptr;
};

// ---- the driver interface (the plug-in's table, in slot order; slot 0 is reserved and null)

struct AudioServerPlugInDriverInterface;
// The driver reference: a pointer to the pointer to the table. Every entry point receives it
// first and compares it with its own.
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInDriverInterface {
  void* _reserved = nullptr;
  HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* outInterface) = nullptr;
  ULONG (*AddRef)(void* driver) = nullptr;
  ULONG (*Release)(void* driver) = nullptr;
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) = nullptr;
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, cf::CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDevice) = nullptr;
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device) = nullptr;
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* clientInfo) = nullptr;
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* clientInfo) = nullptr;
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                                               void* changeInfo) = nullptr;
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                                             void* changeInfo) = nullptr;
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address) = nullptr;
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable) = nullptr;
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32* outDataSize) = nullptr;
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) = nullptr;
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, const void* inData) = nullptr;
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID) = nullptr;
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID) = nullptr;
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) = nullptr;
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) = nullptr;
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* cycleInfo) = nullptr;
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* cycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer) = nullptr;
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* cycleInfo) = nullptr;
};

// The factory a plug-in exports: called with an allocator and the requested plug-in type; answers
// the driver reference (as void*) for kAudioServerPlugInTypeUUID, null otherwise.
using AudioServerPlugInFactoryFunction = void* (*)(cf::CFAllocatorRef allocator, cf::CFUUIDRef requestedType);

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type of audio server plug-ins.
inline constexpr cf::CFUUIDBytes kAudioServerPlugInTypeUUID = {
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface.
inline constexpr cf::CFUUIDBytes kAudioServerPlugInDriverInterfaceUUID = {
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// 00000000-0000-0000-C000-000000000046: the base interface every interface answers.
inline constexpr cf::CFUUIDBytes IUnknownUUID = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- the Orbalune audio device's own protocol

// The factory's exported name.
inline constexpr char kOrbaluneAudioFactoryName[] = "OrbaluneAudioFactory";
// Custom device properties; each value (and the ospk qualifier) travels as one 8-byte CFData reference.
inline constexpr AudioObjectPropertySelector kOrbaluneAudioConfiguration = char_code("ocfg");
inline constexpr AudioObjectPropertySelector kOrbaluneAudioMicrophone = char_code("omic");
inline constexpr AudioObjectPropertySelector kOrbaluneAudioSpeaker = char_code("ospk");
inline constexpr UInt32 kOrbaluneAudioReferenceSize = 8;
inline constexpr UInt32 kOrbaluneAudioNonceSize = 32;
inline constexpr UInt32 kOrbaluneAudioConfigurationSize = 36;  // version, mic, speaker, 0, nonce
inline constexpr UInt32 kOrbaluneAudioConfigurationReplySize = 4;
inline constexpr std::uint8_t kOrbaluneAudioConfigurationVersion = 1;
inline constexpr UInt32 kOrbaluneAudioMaxSamples = 960;         // per omic write and per ospk read
inline constexpr UInt32 kOrbaluneAudioMicrophoneMinSize = 34;   // nonce + one sample
inline constexpr UInt32 kOrbaluneAudioMicrophoneMaxSize = 1952; // nonce + 960 samples
inline constexpr Float64 kOrbaluneAudioSampleRate = 48000.0;
inline constexpr UInt32 kOrbaluneAudioZeroTimeStampPeriod = 512;
// Fixed object ids of the plug-in's tree.
inline constexpr AudioObjectID kOrbaluneAudioPlugInObject = 1;
inline constexpr AudioObjectID kOrbaluneAudioDeviceObject = 2;
inline constexpr AudioObjectID kOrbaluneAudioInputStream = 3;
inline constexpr AudioObjectID kOrbaluneAudioOutputStream = 4;
inline constexpr AudioObjectID kOrbaluneAudioSpeakerVolume = 5;
inline constexpr AudioObjectID kOrbaluneAudioMicrophoneLevel = 6;
inline constexpr AudioObjectID kOrbaluneAudioSpeakerMute = 7;
inline constexpr AudioObjectID kOrbaluneAudioMicrophoneMute = 8;
// The device UID is the application identifier prefix followed by this.
inline constexpr char kOrbaluneAudioDeviceUIDSuffix[] = ".audio.device";

// ---- host time

// Nanoseconds of CLOCK_MONOTONIC.
inline UInt64 monotonic_host_time() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return UInt64(now.tv_sec) * 1'000'000'000u + UInt64(now.tv_nsec);
}

// Host ticks × numer ÷ denom = nanoseconds.
struct HostTimebase {
  UInt32 numer = 1;
  UInt32 denom = 1;
};

// A source of host time: `now(context)`. The default reads CLOCK_MONOTONIC; tests inject their own.
inline UInt64 monotonic_host_clock(void*) { return monotonic_host_time(); }
struct HostClock {
  UInt64 (*now)(void* context) = &monotonic_host_clock;
  void* context = nullptr;
  HostTimebase timebase{};
  UInt64 read() const { return now(context); }
};

}  // namespace platform::coreaudio
