// The driver's configuration and sample exchange ('ocfg', 'omic', 'ospk') and its IO, on an
// injected host clock, with an injected caller check and a recorded error log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "fixtures/audio_driver_harness.h"

namespace {

using namespace driver_harness;

constexpr pid_t kOwner = 4242;
constexpr pid_t kOther = 4343;

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  std::vector<std::uint8_t> configuration_reply() {
    cf::CFDataRef out = nullptr;
    ca::UInt32 size = 0;
    auto a = address(ca::kOrbaluneAudioConfiguration);
    EXPECT_EQ(table().GetPropertyData(audio_driver::driver_reference(), 2, 0, &a, 0, nullptr, 8, &size, &out), 0);
    EXPECT_EQ(size, 8u);
    std::vector<std::uint8_t> bytes(cf::CFDataGetBytePtr(out), cf::CFDataGetBytePtr(out) + cf::CFDataGetLength(out));
    cf::CFRelease(out);
    return bytes;
  }
};

TEST_F(Exchange, ConfigurationIsReadBackAndMalformedOnesLeaveThePreviousOneInForce) {
  EXPECT_EQ(configuration_reply(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  ASSERT_EQ(configure(kOwner, configuration(true, false, 1)), 0);
  EXPECT_EQ(configuration_reply(), (std::vector<std::uint8_t>{1, 1, 0, 0}));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [](std::size_t index, std::uint8_t value) {
    auto bytes = configuration(true, true, 9);
    bytes[index] = value;
    return bytes;
  };
  auto short_one = configuration(true, true, 9);
  short_one.pop_back();
  auto long_one = configuration(true, true, 9);
  long_one.push_back(0);
  std::vector<Case> cases = {
      {"35 bytes", short_one}, {"37 bytes", long_one},         {"version 2", with(0, 2)},
      {"version 0", with(0, 0)}, {"microphone switch 2", with(1, 2)}, {"speaker switch 2", with(2, 2)},
      {"reserved byte 1", with(3, 1)}, {"empty", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configure(kOther, c.bytes), ca::kAudioHardwareIllegalOperationError) << c.what;
  }
  // Still the first configuration: its owner and nonce write samples, the switches are unchanged.
  EXPECT_EQ(configuration_reply(), (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(microphone(kOwner, microphone_payload(nonce(1), {5})), 0);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Exchange, ConfigurationChecksSizeAndReference) {
  Data data(configuration(true, true, 1));
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioConfiguration, kOwner, data.get(), 4), ca::kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioConfiguration, kOwner, data.get(), 16), ca::kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioConfiguration, kOwner, nullptr), ca::kAudioHardwareIllegalOperationError);
  cf::CFStringRef text = cf::CFStringCreateWithCString(nullptr, "not data", cf::kCFStringEncodingUTF8);
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioConfiguration, kOwner, reinterpret_cast<cf::CFDataRef>(text)),
            ca::kAudioHardwareIllegalOperationError);
  cf::CFRelease(text);
  // Reading needs room for the reference.
  cf::CFDataRef out = nullptr;
  ca::UInt32 size = 0;
  auto a = address(ca::kOrbaluneAudioConfiguration);
  EXPECT_EQ(table().GetPropertyData(audio_driver::driver_reference(), 2, 0, &a, 0, nullptr, 4, &size, &out),
            ca::kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(out, nullptr);
  // Setting 'ospk' is refused; it is read-only.
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioSpeaker, kOwner, data.get()), ca::kAudioHardwareUnknownPropertyError);
}

TEST_F(Exchange, CallerCheckRefusesAndLogsButProcessZeroIsRefusedSilently) {
  injected().verdict = {audio_driver::CallerVerdict::denied, audio_driver::kRequirementNotSatisfied};
  EXPECT_EQ(configure(77, configuration(true, true, 1)), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Orbalune Audio caller validation failed pid=77 status=-67050",
                                                   "Orbalune Audio configuration caller rejected pid=77"}));
  EXPECT_EQ(configuration_reply(), (std::vector<std::uint8_t>{1, 0, 0, 0}));

  injected().log.clear();
  injected().verdict = {audio_driver::CallerVerdict::failed, 3};
  EXPECT_EQ(configure(78, configuration(true, true, 1)), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Orbalune Audio caller validation failed pid=78 status=3",
                                                   "Orbalune Audio configuration caller rejected pid=78"}));

  // Process id 0 (or below) never reaches the check, and nothing is logged.
  injected().log.clear();
  injected().verdict = {audio_driver::CallerVerdict::allowed, 0};
  EXPECT_EQ(configure(0, configuration(true, true, 1)), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(configure(-5, configuration(true, true, 1)), ca::kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(configuration_reply(), (std::vector<std::uint8_t>{1, 0, 0, 0}));

  // A malformed configuration is refused before the check: nothing logged even when it would fail.
  injected().verdict = {audio_driver::CallerVerdict::denied, audio_driver::kRequirementNotSatisfied};
  EXPECT_EQ(configure(77, {1, 1}), ca::kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Exchange, MicrophonePayloadLengths) {
  ASSERT_EQ(configure(kOwner, configuration(true, false, 1)), 0);
  auto payload_of_size = [](std::size_t size) {
    auto bytes = nonce(1);
    bytes.resize(size, 0x11);
    return bytes;
  };
  struct Case {
    std::size_t size;
    ca::OSStatus status;
  };
  for (Case c : {Case{32, ca::kAudioHardwareIllegalOperationError}, Case{33, ca::kAudioHardwareIllegalOperationError},
                 Case{34, 0}, Case{35, ca::kAudioHardwareIllegalOperationError}, Case{1951, ca::kAudioHardwareIllegalOperationError},
                 Case{1952, 0}, Case{1954, ca::kAudioHardwareIllegalOperationError}}) {
    set_frame(100'000);  // keeps the writer inside its window
    EXPECT_EQ(microphone(kOwner, payload_of_size(c.size)), c.status) << c.size << " bytes";
  }
}

TEST_F(Exchange, MicrophoneNeedsTheOwnerItsWholeNonceAndTheSwitch) {
  // Unconfigured: nobody passes, not even process 0 with the all-zero secret.
  EXPECT_EQ(microphone(0, microphone_payload(std::vector<std::uint8_t>(32, 0), {1})), ca::kAudioHardwareIllegalOperationError);

  ASSERT_EQ(configure(kOwner, configuration(true, true, 1)), 0);
  EXPECT_EQ(microphone(kOther, microphone_payload(nonce(1), {1})), ca::kAudioHardwareIllegalOperationError);
  for (std::size_t index : {0u, 13u, 31u}) {
    auto wrong = nonce(1);
    wrong[index] ^= 0x01;
    EXPECT_EQ(microphone(kOwner, microphone_payload(wrong, {1})), ca::kAudioHardwareIllegalOperationError) << index;
  }
  EXPECT_EQ(microphone(kOwner, microphone_payload(nonce(1), {1})), 0);

  // A new owner replaces the old one.
  ASSERT_EQ(configure(kOther, configuration(true, true, 2)), 0);
  EXPECT_EQ(microphone(kOwner, microphone_payload(nonce(1), {1})), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(microphone(kOther, microphone_payload(nonce(2), {1})), 0);

  // The microphone switched off.
  ASSERT_EQ(configure(kOther, configuration(false, true, 2)), 0);
  EXPECT_EQ(microphone(kOther, microphone_payload(nonce(2), {1})), ca::kAudioHardwareIllegalOperationError);

  // Size and reference checks come first.
  Data data(microphone_payload(nonce(2), {1}));
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioMicrophone, kOther, data.get(), 7), ca::kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(set_custom(ca::kOrbaluneAudioMicrophone, kOther, nullptr), ca::kAudioHardwareIllegalOperationError);
}

TEST_F(Exchange, MicrophoneWriterLeadsByTwentyMillisecondsAndRestartsWhenOutsideItsWindow) {
  set_frame(10'000);
  ASSERT_EQ(configure(kOwner, configuration(true, false, 1)), 0);
  ASSERT_EQ(microphone(kOwner, microphone_payload(nonce(1), {16384, -32768, 1})), 0);
  // Lands at now + 960 onward; the frame before reads silence.
  EXPECT_EQ(read_input(10'959, 5), (std::vector<float>{0.0f, 0.5f, -1.0f, 3.0517578125e-05f, 0.0f}));

  // A writer that paused longer than its lead restarts 960 frames ahead of now.
  set_frame(20'000);
  ASSERT_EQ(microphone(kOwner, microphone_payload(nonce(1), {100})), 0);
  EXPECT_EQ(read_input(20'960, 1)[0], 100.0f / 32768.0f);

  // Blocks written back to back run ahead; once the position is beyond now + 4800 the next block
  // is pulled back to now + 960.
  set_frame(30'000);
  std::vector<std::int16_t> block(960);
  for (int n = 1; n <= 5; ++n) {
    std::fill(block.begin(), block.end(), static_cast<std::int16_t>(n));
    ASSERT_EQ(microphone(kOwner, microphone_payload(nonce(1), block)), 0);
  }
  // Block 1 began at 30'960 (the lead), block 5 at 30'960 + 4 × 960 = 34'800 = now + 4800: still inside.
  EXPECT_EQ(read_input(34'800, 1)[0], 5.0f / 32768.0f);
  std::fill(block.begin(), block.end(), static_cast<std::int16_t>(6));
  ASSERT_EQ(microphone(kOwner, microphone_payload(nonce(1), block)), 0);
  EXPECT_EQ(read_input(30'960, 1)[0], 6.0f / 32768.0f);
  EXPECT_EQ(read_input(31'919, 1)[0], 6.0f / 32768.0f);
  EXPECT_EQ(read_input(31'920, 1)[0], 2.0f / 32768.0f);
}

TEST_F(Exchange, MicrophoneLevelMuteAndSwitchAtTheInputStream) {
  set_frame(1000);
  ASSERT_EQ(configure(kOwner, configuration(true, false, 1)), 0);
  ASSERT_EQ(microphone(kOwner, microphone_payload(nonce(1), {16384, 16384})), 0);
  EXPECT_EQ(read_input(1960, 2), (std::vector<float>{0.5f, 0.5f}));

  ASSERT_EQ(set_float(6, ca::kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  EXPECT_EQ(read_input(1960, 1)[0], 0.25f);

  ASSERT_EQ(set_uint(8, ca::kAudioBooleanControlPropertyValue, 1), 0);
  EXPECT_EQ(read_input(1960, 2), (std::vector<float>{0.0f, 0.0f}));
  ASSERT_EQ(set_uint(8, ca::kAudioBooleanControlPropertyValue, 0), 0);
  EXPECT_EQ(read_input(1960, 1)[0], 0.25f);

  // Reconfiguring clears the ring: the earlier samples are gone.
  ASSERT_EQ(configure(kOwner, configuration(true, false, 1)), 0);
  EXPECT_EQ(read_input(1960, 2), (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(Exchange, SpeakerReturnsOnlyFramesBeforeNowAtMostTwentyMillisecondsAtATime) {
  set_frame(48'000);
  ASSERT_EQ(configure(kOwner, configuration(false, true, 1)), 0);
  // The IO thread writes ahead of now: frame f carries f mod 1000 (as a 16-bit value).
  std::vector<float> mix(4096);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = float((48'000 + i) % 1000) / 32768.0f;
  ASSERT_EQ(write_mix(48'000, mix), 0);

  auto first = speaker(kOwner, nonce(1));
  ASSERT_EQ(first.status, 0);
  EXPECT_TRUE(first.samples.empty());

  advance_frames(1200);  // 25 ms
  auto second = speaker(kOwner, nonce(1));
  ASSERT_EQ(second.status, 0);
  ASSERT_EQ(second.samples.size(), 960u);
  for (std::size_t i = 0; i < second.samples.size(); ++i) ASSERT_EQ(second.samples[i], std::int16_t((48'000 + i) % 1000));
  auto third = speaker(kOwner, nonce(1));
  ASSERT_EQ(third.samples.size(), 240u);
  EXPECT_EQ(third.samples.front(), std::int16_t((48'960) % 1000));
  EXPECT_TRUE(speaker(kOwner, nonce(1)).samples.empty());
}

TEST_F(Exchange, SpeakerReaderThatLagsJumpsToTwentyMillisecondsBeforeNow) {
  set_frame(1000);
  ASSERT_EQ(configure(kOwner, configuration(false, true, 1)), 0);
  set_frame(1000 + 24'000);  // half a second later
  std::uint64_t now = audio_driver::current_frame();
  std::vector<float> mix(2000);
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = float((now - 1000 + i) % 1000) / 32768.0f;
  ASSERT_EQ(write_mix(now - 1000, mix), 0);

  auto reply = speaker(kOwner, nonce(1));
  ASSERT_EQ(reply.samples.size(), 960u);
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(reply.samples[i], std::int16_t((now - 960 + i) % 1000)) << i;

  // A lag of exactly 7232 frames does not jump yet.
  ASSERT_EQ(configure(kOwner, configuration(false, true, 1)), 0);
  std::uint64_t cursor = audio_driver::current_frame();
  set_frame(cursor + 7232);
  ASSERT_EQ(write_mix(cursor, std::vector<float>(960, 1.0f / 32768.0f)), 0);
  reply = speaker(kOwner, nonce(1));
  ASSERT_EQ(reply.samples.size(), 960u);
  EXPECT_EQ(reply.samples.front(), 1);
}

TEST_F(Exchange, SpeakerSampleConversion) {
  struct Case {
    float value;
    std::int16_t expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Case> cases = {
      {1.0f, 32767},           {-1.0f, -32768},          {2.0f, 32767},          {-2.0f, -32768},
      {0.99996900558f, 32767}, {0.5f, 16384},            {std::nanf(""), 0},     {inf, 0},
      {-inf, 0},               {0.5f / 32768, 0},        {1.5f / 32768, 2},      {2.5f / 32768, 2},
      {-0.5f / 32768, 0},      {-1.5f / 32768, -2},      {-2.5f / 32768, -2},    {3.49f / 32768, 3},
  };
  set_frame(500);
  ASSERT_EQ(configure(kOwner, configuration(false, true, 1)), 0);
  std::vector<float> mix;
  for (const Case& c : cases) mix.push_back(c.value);
  ASSERT_EQ(write_mix(500, mix), 0);
  advance_frames(mix.size());
  auto reply = speaker(kOwner, nonce(1));
  ASSERT_EQ(reply.samples.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reply.samples[i], cases[i].expected) << cases[i].value;
}

TEST_F(Exchange, SpeakerVolumeMuteAndSwitch) {
  set_frame(500);
  ASSERT_EQ(configure(kOwner, configuration(false, true, 1)), 0);
  ASSERT_EQ(set_float(5, ca::kAudioLevelControlPropertyScalarValue, 0.5f), 0);
  ASSERT_EQ(write_mix(500, {0.5f, -0.5f}), 0);
  ASSERT_EQ(set_uint(7, ca::kAudioBooleanControlPropertyValue, 1), 0);
  ASSERT_EQ(write_mix(502, {0.5f, -0.5f}), 0);
  advance_frames(4);
  // Muted frames are still returned, as zeros.
  EXPECT_EQ(speaker(kOwner, nonce(1)).samples, (std::vector<std::int16_t>{8192, -8192, 0, 0}));

  // With the speaker switched off the reply is empty whatever was played.
  ASSERT_EQ(configure(kOwner, configuration(true, false, 1)), 0);
  ASSERT_EQ(set_uint(7, ca::kAudioBooleanControlPropertyValue, 0), 0);
  std::uint64_t now = audio_driver::current_frame();
  ASSERT_EQ(write_mix(now, std::vector<float>(10, 0.25f)), 0);
  advance_frames(10);
  auto reply = speaker(kOwner, nonce(1));
  EXPECT_EQ(reply.status, 0);
  EXPECT_TRUE(reply.samples.empty());
}

TEST_F(Exchange, SpeakerRequestChecks) {
  set_frame(500);
  // Unconfigured: refused.
  EXPECT_EQ(speaker(0, std::vector<std::uint8_t>(32, 0)).status, ca::kAudioHardwareIllegalOperationError);
  ASSERT_EQ(configure(kOwner, configuration(false, true, 1)), 0);
  EXPECT_EQ(speaker(kOther, nonce(1)).status, ca::kAudioHardwareIllegalOperationError);
  auto wrong = nonce(1);
  wrong[31] ^= 0x80;
  EXPECT_EQ(speaker(kOwner, wrong).status, ca::kAudioHardwareIllegalOperationError);
  auto short_nonce = nonce(1);
  short_nonce.pop_back();
  EXPECT_EQ(speaker(kOwner, short_nonce).status, ca::kAudioHardwareIllegalOperationError);
  // Longer qualifier data is accepted; only the first 32 bytes count.
  auto longer = nonce(1);
  longer.insert(longer.end(), 10, 0xee);
  EXPECT_EQ(speaker(kOwner, longer).status, 0);

  Data qualifier(nonce(1));
  cf::CFDataRef q = qualifier.get();
  cf::CFDataRef out = nullptr;
  ca::UInt32 size = 0;
  auto a = address(ca::kOrbaluneAudioSpeaker);
  auto driver = audio_driver::driver_reference();
  EXPECT_EQ(table().GetPropertyData(driver, 2, kOwner, &a, 4, &q, 8, &size, &out), ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(table().GetPropertyData(driver, 2, kOwner, &a, 8, nullptr, 8, &size, &out), ca::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(table().GetPropertyData(driver, 2, kOwner, &a, 8, &q, 4, &size, &out), ca::kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(out, nullptr);
  // Its size is that of one reference, for all three.
  for (auto selector : {ca::kOrbaluneAudioConfiguration, ca::kOrbaluneAudioMicrophone, ca::kOrbaluneAudioSpeaker}) {
    auto s = address(selector);
    EXPECT_EQ(table().GetPropertyDataSize(driver, 2, kOwner, &s, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 8u);
  }
}

TEST_F(Exchange, IoChecksFramesTimeStampsAndOperations) {
  set_frame(500);
  ASSERT_EQ(configure(kOwner, configuration(true, true, 1)), 0);
  ASSERT_EQ(microphone(kOwner, microphone_payload(nonce(1), {1000})), 0);
  std::vector<float> buffer(8193, 0.0f);
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationReadInput, 3, 0.0, buffer.data(), 8193), ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationReadInput, 3, 0.0, buffer.data(), 8192), 0);
  const double nan = std::nan("");
  for (double bad : {-1.0, -0.5, nan, std::numeric_limits<double>::infinity(), 1.9e19}) {
    EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationReadInput, 3, bad, buffer.data(), 4), ca::kAudioHardwareIllegalOperationError) << bad;
    EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationWriteMix, 4, bad, buffer.data(), 4), ca::kAudioHardwareIllegalOperationError) << bad;
  }
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationReadInput, 3, -0.0, buffer.data(), 4), 0);
  // The start frame is the sample time truncated.
  float value = -1.0f;
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationReadInput, 3, 1460.75, &value, 1), 0);
  EXPECT_EQ(value, 1000.0f / 32768.0f);
  // Other operations and streams leave the buffer and the rings alone.
  value = 0.75f;
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationReadInput, 4, 1460.0, &value, 1), 0);
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationWriteMix, 3, 500.0, &value, 1), 0);
  EXPECT_EQ(io(ca::kAudioServerPlugInIOOperationMixOutput, 4, 500.0, &value, 1), 0);
  EXPECT_EQ(value, 0.75f);
  advance_frames(1);
  EXPECT_EQ(speaker(kOwner, nonce(1)).samples, (std::vector<std::int16_t>{0}));
  // Null cycle information or buffer, wrong device or driver.
  ca::AudioServerPlugInIOCycleInfo cycle{};
  auto driver = audio_driver::driver_reference();
  EXPECT_EQ(table().DoIOOperation(driver, 2, 3, 0, ca::kAudioServerPlugInIOOperationReadInput, 1, nullptr, &value, nullptr),
            ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().DoIOOperation(driver, 2, 3, 0, ca::kAudioServerPlugInIOOperationReadInput, 1, &cycle, nullptr, nullptr),
            ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().DoIOOperation(driver, 3, 3, 0, ca::kAudioServerPlugInIOOperationReadInput, 1, &cycle, &value, nullptr),
            ca::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(table().DoIOOperation(nullptr, 2, 3, 0, ca::kAudioServerPlugInIOOperationReadInput, 1, &cycle, &value, nullptr),
            ca::kAudioHardwareIllegalOperationError);
}

TEST_F(Exchange, UnconfiguredDeviceReadsSilenceAndStillFillsTheSpeakerRingWithZeros) {
  EXPECT_EQ(read_input(0, 3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  ASSERT_EQ(write_mix(0, {0.5f, 0.5f}), 0);
}

TEST_F(Exchange, ZeroTimeStampAtFrame1023) {
  auto driver = audio_driver::driver_reference();
  set_frame(1023);
  ASSERT_EQ(audio_driver::current_frame(), 1023u);
  ca::Float64 sample_time = -1;
  ca::UInt64 host_time = 0, seed = 0;
  ASSERT_EQ(table().GetZeroTimeStamp(driver, 2, 0, &sample_time, &host_time, &seed), 0);
  EXPECT_EQ(sample_time, 512.0);
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(host_time, kAnchor + 10'666'666u);  // 512 × 20833.33 ns, truncated
  set_frame(1024);
  ASSERT_EQ(table().GetZeroTimeStamp(driver, 2, 0, &sample_time, &host_time, &seed), 0);
  EXPECT_EQ(sample_time, 1024.0);
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(table().GetZeroTimeStamp(driver, 2, 0, nullptr, &host_time, &seed), ca::kAudioHardwareBadObjectError);
  EXPECT_EQ(table().GetZeroTimeStamp(driver, 1, 0, &sample_time, &host_time, &seed), ca::kAudioHardwareBadObjectError);
}

TEST(DriverCallerCheck, ExecutableOnTheAllowListPasses) {
  // This test program is one of the allowed hosts; a shell is not; a process that does not exist
  // fails the lookup.
  EXPECT_EQ(audio_driver::check_caller_executable(getpid(), nullptr).verdict, audio_driver::CallerVerdict::allowed);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until the child runs the other program.
  for (int i = 0; i < 5000; ++i) {
    char link[64], path[256] = {};
    std::snprintf(link, sizeof link, "/proc/%d/exe", child);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0 && std::string(path, n).find("sleep") != std::string::npos) break;
    usleep(1000);
  }
  auto check = audio_driver::check_caller_executable(child, nullptr);
  EXPECT_EQ(check.verdict, audio_driver::CallerVerdict::denied);
  EXPECT_EQ(check.status, audio_driver::kRequirementNotSatisfied);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // The reaped child's id names no process now (unless another process got it meanwhile).
  check = audio_driver::check_caller_executable(child, nullptr);
  EXPECT_NE(check.verdict, audio_driver::CallerVerdict::allowed);
  if (check.verdict == audio_driver::CallerVerdict::failed) {
    EXPECT_EQ(check.status, ENOENT);
  }
}

}  // namespace
