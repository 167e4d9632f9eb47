// The microphone and speaker bridge and the driver client on the simulated system audio
// server, which loads the real OrbaluneAudio plug-in of this build.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "camera_audio/camera_audio.h"
#include "fixtures/common.h"
#include "media_transport/media_transport.h"
#include "platform/coreaudio.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "virtual_camera/camera.h"

namespace {

namespace ca = platform::coreaudio;
using camera_audio::CameraAudio;
using camera_audio::DriverClient;
using nlohmann::json;

using fixtures::eventually;

#ifdef ORBALUNE_AUDIO_PLUGIN
constexpr const char* kPlugIn = ORBALUNE_AUDIO_PLUGIN;
#else
constexpr const char* kPlugIn = nullptr;
#endif

json seed(json extra = json::object()) {
  json s = {{"audioDriverPath", kPlugIn}, {"audio", {{"defaultOutputDevice", ca::kBuiltInSpeaker}}}};
  s.update(extra);
  return s;
}

std::uint32_t get_default(std::uint32_t selector) {
  std::uint32_t id = 0, size = sizeof id;
  ca::AudioObjectPropertyAddress a{selector, ca::kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(ca::get_property_data(ca::kAudioObjectSystemObject, a, 0, nullptr, &size, &id), 0);
  return id;
}
std::uint32_t default_input() { return get_default(ca::kAudioHardwarePropertyDefaultInputDevice); }
std::uint32_t default_output() { return get_default(ca::kAudioHardwarePropertyDefaultOutputDevice); }

void user_picks_input(std::uint32_t device) {
  ca::AudioObjectPropertyAddress a{ca::kAudioHardwarePropertyDefaultInputDevice, ca::kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(ca::set_property_data(ca::kAudioObjectSystemObject, a, 0, nullptr, sizeof device, &device), 0);
}

std::vector<json> ocfg_writes() {
  std::vector<json> out;
  for (auto& e : platform::journal_entries("coreaudio.set_property"))
    if (e["selector"] == "ocfg") out.push_back(e["value"]);
  return out;
}

// Microphone samples as the device sends them: `count` samples of `value`.
std::vector<std::uint8_t> samples_of(std::int16_t value, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::uint8_t(std::uint16_t(value) & 0xFF));
    out.push_back(std::uint8_t(std::uint16_t(value) >> 8));
  }
  return out;
}

std::vector<std::uint8_t> mic_payload(std::uint32_t session, std::int16_t value, std::size_t count = 240) {
  return *camera_audio::encode_pcm(samples_of(value, count), session);
}

// The non-zero samples the audio server read from the microphone input, in frame order.
std::vector<std::int64_t> heard() {
  std::map<std::int64_t, std::vector<std::int64_t>> by_frame;
  for (auto& e : platform::journal_entries("coreaudio.input"))
    by_frame[e["frame"].get<std::int64_t>()] = e["samples"].get<std::vector<std::int64_t>>();
  std::vector<std::int64_t> out;
  for (auto& [frame, samples] : by_frame)
    for (auto v : samples)
      if (v != 0) out.push_back(v);
  return out;
}

// Runs of equal values: {value, length}.
std::vector<std::pair<std::int64_t, std::size_t>> runs_of(const std::vector<std::int64_t>& values) {
  std::vector<std::pair<std::int64_t, std::size_t>> out;
  for (auto v : values) {
    if (!out.empty() && out.back().first == v)
      ++out.back().second;
    else
      out.push_back({v, 1});
  }
  return out;
}

class AudioServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPlugIn) GTEST_SKIP() << "this build has no OrbaluneAudio plug-in";
    platform::sim_reset(seed());
    platform::journal_clear();
  }
  void TearDown() override {
    ca::shut_down_audio_server();
    platform::sim_reset();
  }
};

TEST_F(AudioServer, TheVirtualDeviceExistsOnlyWithThePlugIn) {
  DriverClient client;
  EXPECT_TRUE(client.available());
  platform::sim_reset();
  EXPECT_FALSE(client.available());
  EXPECT_EQ(client.configure(true, false), camera_audio::kStatusBadDevice);
  EXPECT_EQ(client.configure(false, false), 0);
  platform::sim_reset(seed());
  platform::sim_fail("coreaudio.translate_uid", "lookup failed", 1);
  EXPECT_FALSE(client.available());
}

TEST_F(AudioServer, ARepeatedConfigurationWritesTheDeviceOnce) {
  DriverClient client;
  ASSERT_EQ(client.configure(true, false), 0);
  ASSERT_EQ(client.configure(true, false), 0);
  EXPECT_EQ(ocfg_writes(), (std::vector<json>{{{"microphone", true}, {"speaker", false}}}));
  ASSERT_EQ(client.configure(true, true), 0);
  EXPECT_EQ(ocfg_writes().size(), 2u);
}

TEST_F(AudioServer, DefaultDevicesFollowTheDirectionsAndComeBackOnlyWhileStillOurs) {
  DriverClient client;
  ASSERT_EQ(default_input(), ca::kBuiltInMicrophone);
  ASSERT_EQ(client.configure(true, true), 0);
  EXPECT_EQ(default_input(), ca::kVirtualDevice);
  EXPECT_EQ(default_output(), ca::kVirtualDevice);
  EXPECT_TRUE(ca::io_running());
  // The user picks another microphone meanwhile: it stays; the speaker comes back.
  user_picks_input(77);
  ASSERT_EQ(client.configure(false, false), 0);
  EXPECT_EQ(default_input(), 77u);
  EXPECT_EQ(default_output(), ca::kBuiltInSpeaker);
  EXPECT_FALSE(ca::io_running());
  auto changes = platform::journal_entries("coreaudio.default_device");
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (json{{"api", "coreaudio.default_device"}, {"direction", "input"}, {"device", ca::kVirtualDevice}}));
  EXPECT_EQ(changes[3], (json{{"api", "coreaudio.default_device"}, {"direction", "output"}, {"device", ca::kBuiltInSpeaker}}));
}

TEST_F(AudioServer, AFailedSwitchOfTheOutputRollsEverythingBack) {
  DriverClient client;
  // The first switch (the input) succeeds, the second (the output) fails.
  platform::sim_fail("coreaudio.set_default_device", "busy", 1, 1);
  EXPECT_NE(client.configure(true, true), 0);
  EXPECT_EQ(default_input(), ca::kBuiltInMicrophone);
  EXPECT_EQ(default_output(), ca::kBuiltInSpeaker);
  EXPECT_EQ(ocfg_writes().back(), (json{{"microphone", false}, {"speaker", false}}));
  // Both are off now: publishing and taking refuse without a property call.
  const auto samples = samples_of(1, 4);
  EXPECT_EQ(client.publish(samples), camera_audio::kStatusIllegalOperation);
  std::array<std::uint8_t, 64> buffer{};
  EXPECT_EQ(client.take(buffer), 0u);
}

TEST_F(AudioServer, SwitchingOffAfterTheDeviceWentAwayGivesTheDefaultsBack) {
  DriverClient client;
  ASSERT_EQ(client.configure(true, true), 0);
  platform::sim_set("audioDriverPath", nullptr);
  EXPECT_FALSE(client.available());
  EXPECT_EQ(client.configure(false, false), 0);
  EXPECT_EQ(default_input(), ca::kBuiltInMicrophone);
  EXPECT_EQ(default_output(), ca::kBuiltInSpeaker);
}

TEST_F(AudioServer, PublishAndTakeCheckTheirArguments) {
  DriverClient client;
  ASSERT_EQ(client.configure(true, true), 0);
  const std::vector<std::uint8_t> odd(3, 1), too_long(1922, 1);
  EXPECT_EQ(client.publish(odd), camera_audio::kStatusIllegalOperation);
  EXPECT_EQ(client.publish(too_long), camera_audio::kStatusIllegalOperation);
  EXPECT_EQ(client.publish(samples_of(5, 960)), 0);
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(client.take(one), 0u);
  platform::sim_fail("coreaudio.set_property", "refused", 1);
  EXPECT_NE(client.publish(samples_of(5, 2)), 0);
}

// ---- The bridge --------------------------------------------------------------------------

class Bridge : public AudioServer {
 protected:
  void SetUp() override {
    AudioServer::SetUp();
    if (IsSkipped()) return;
    make_audio({});
  }
  void TearDown() override {
    if (audio_) audio_->end_run();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
    audio_.reset();
    AudioServer::TearDown();
  }

  void make_audio(CameraAudio::Options options) {
    camera_ = std::make_shared<virtual_camera::Camera>();
    audio_ = std::make_shared<CameraAudio>(camera_, std::move(options));
    ASSERT_TRUE(camera_->bridge()->claim_source("phone"));
    ASSERT_TRUE(camera_->bridge()->confirm_source("phone"));
  }

  // Requests audio for the phone and answers it; the session id.
  std::uint32_t start(bool microphone, bool speaker, bool mic_ready, bool speaker_ready) {
    auto requested = audio_->configure_for_token(state_, "phone", microphone, speaker);
    EXPECT_TRUE(requested) << (requested ? "" : requested.error());
    if (!requested) return 0;
    audio_->acknowledge("phone", requested->session_id, mic_ready, speaker_ready, std::nullopt);
    return requested->session_id;
  }

  void run_io() {
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
    audio_->begin_run(io_.get_executor());
  }

  server::CompanionState state_ = server::make_bare_state(std::string(64, 'd'));
  virtual_camera::CameraHandle camera_;
  std::shared_ptr<CameraAudio> audio_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread io_thread_;
};

TEST_F(Bridge, AudioNeedsTheActiveCameraSourceAndOneOwner) {
  EXPECT_EQ(audio_->configure_for_token(state_, "other", true, false).error(),
            "Start this phone's Camera mode before enabling audio");
  ASSERT_NE(start(true, false, true, false), 0u);
  EXPECT_EQ(audio_->configure("other", false, false).error(),
            "Stop the active audio session before selecting another device");
  audio_->stop("other");
  EXPECT_TRUE(audio_->status().microphone_ready) << "another device cannot stop the session";
  audio_->stop("phone");
  EXPECT_EQ(audio_->status(), (camera_audio::CameraAudioStatus{.available = true, .last_error = std::nullopt}));
  EXPECT_EQ(default_input(), ca::kBuiltInMicrophone);
}

TEST_F(Bridge, TheDeviceConfirmsWhatIsSwitchedOn) {
  auto rx = state_.broadcast_tx.subscribe();
  auto requested = audio_->configure_for_token(state_, "phone", true, true);
  ASSERT_TRUE(requested);
  EXPECT_EQ(default_input(), ca::kBuiltInMicrophone) << "nothing is on before the answer";
  auto sent = rx.try_recv();
  ASSERT_EQ(sent.status, server::TextChannel::Status::Value);
  EXPECT_EQ(json::parse(*sent.item), camera_audio::audio_message("phone", requested->session_id, true, true));
  // A wrong session id changes nothing.
  audio_->acknowledge("phone", requested->session_id + 1, true, true, std::nullopt);
  EXPECT_FALSE(audio_->status().microphone_ready);
  // Only the microphone is confirmed: the output device stays.
  audio_->acknowledge("phone", requested->session_id, true, false, std::string(300, 'e'));
  auto now = audio_->status();
  EXPECT_TRUE(now.microphone_ready && now.microphone);
  EXPECT_FALSE(now.speaker_ready || now.speaker);
  EXPECT_EQ(now.last_error, std::string(240, 'e'));
  EXPECT_EQ(default_input(), ca::kVirtualDevice);
  EXPECT_EQ(default_output(), ca::kBuiltInSpeaker);
  EXPECT_EQ(camera_audio::to_json(now).dump(),
            R"({"available":true,"sessionId":)" + std::to_string(now.session_id) +
                R"(,"microphone":true,"speaker":false,"microphoneReady":true,"speakerReady":false,)"
                R"("microphonePackets":0,"speakerPackets":0,"lastError":")" + std::string(240, 'e') + "\"}");
}

TEST_F(Bridge, ADriverErrorOnAcknowledgementSwitchesBothOff) {
  auto requested = audio_->configure_for_token(state_, "phone", true, true);
  ASSERT_TRUE(requested);
  platform::sim_fail("coreaudio.set_property", "refused", 1);
  audio_->acknowledge("phone", requested->session_id, true, true, std::nullopt);
  auto now = audio_->status();
  EXPECT_FALSE(now.microphone || now.speaker || now.microphone_ready || now.speaker_ready);
  ASSERT_TRUE(now.last_error);
  EXPECT_TRUE(now.last_error->starts_with("Orbalune Audio is unavailable (")) << *now.last_error;
}

TEST_F(Bridge, MicrophonePayloadsAreCheckedAndOnlyNewerSequencesPlay) {
  const std::uint32_t session = start(true, false, true, false);
  ASSERT_NE(session, 0u);
  EXPECT_EQ(audio_->publish_microphone("phone", std::vector<std::uint8_t>(13), 1).error(), "Invalid audio packet length");
  EXPECT_EQ(audio_->publish_microphone("phone", std::vector<std::uint8_t>(1933), 1).error(),
            "Invalid audio packet length");
  auto odd = mic_payload(session, 9);
  odd.push_back(0);
  EXPECT_EQ(audio_->publish_microphone("phone", odd, 1).error(), "Unsupported audio format");
  auto cd_rate = mic_payload(session, 9);
  cd_rate[2] = 0xAC;  // 44100 = 0x0000AC44
  cd_rate[3] = 0x44;
  EXPECT_EQ(audio_->publish_microphone("phone", cd_rate, 1).error(), "Unsupported audio format");
  EXPECT_EQ(audio_->publish_microphone("phone", mic_payload(session + 1, 9), 1).error(), "Microphone session is inactive");
  EXPECT_EQ(audio_->publish_microphone("other", mic_payload(session, 9), 1).error(), "Microphone session is inactive");

  // 10, 12, 11: the third is late; so is a repeat.
  const std::pair<std::uint32_t, std::int16_t> packets[] = {{10, 1000}, {12, 1200}, {11, 1100}, {12, 1250}};
  for (auto [sequence, value] : packets) ASSERT_TRUE(audio_->publish_microphone("phone", mic_payload(session, value), sequence));
  EXPECT_EQ(audio_->status().microphone_packets, 2u);
  // The values heard, in order (a block can come out shorter when the simulated audio server's
  // IO thread is starved on a loaded machine; which blocks play and in what order cannot change).
  auto heard_values = [] {
    std::vector<std::int64_t> values;
    for (auto& [value, length] : runs_of(heard())) values.push_back(value);
    return values;
  };
  using Values = std::vector<std::int64_t>;
  // Heard before the next configuration, which empties the device's rings.
  ASSERT_TRUE(eventually([&] { return heard_values() == Values{1000, 1200}; })) << heard_values().size();
  // A fresh session forgets the last sequence; after 4294967295, 0 is newer.
  const std::uint32_t next = start(true, false, true, false);
  const std::pair<std::uint32_t, std::int16_t> wrapping[] = {{4294967295u, 2000}, {0, 3000}, {4294967295u, 2100}};
  for (auto [sequence, value] : wrapping) ASSERT_TRUE(audio_->publish_microphone("phone", mic_payload(next, value), sequence));
  EXPECT_EQ(audio_->status().microphone_packets, 4u);
  EXPECT_TRUE(eventually([&] { return heard_values() == Values{1000, 1200, 2000, 3000}; }));
  EXPECT_EQ(heard_values(), (Values{1000, 1200, 2000, 3000}));
  // No block plays more samples than it carried.
  const auto runs = runs_of(heard());
  for (const auto& [value, length] : runs) EXPECT_LE(length, 240u) << value;
}

TEST_F(Bridge, TheMicrophoneWorkerCarriesQueuedPayloadsToTheDevice) {
  const std::uint32_t session = start(true, false, true, false);
  audio_->enqueue_microphone("phone", mic_payload(session, 700), 1);
  audio_->enqueue_microphone("phone", std::vector<std::uint8_t>(13), 2);  // dropped silently
  EXPECT_TRUE(eventually([&] { return audio_->status().microphone_packets == 1; }));
  EXPECT_TRUE(eventually([&] { return runs_of(heard()) == std::vector<std::pair<std::int64_t, std::size_t>>{{700, 240}}; }));
  // A failed write is stored for the status.
  platform::sim_fail("coreaudio.set_property", "refused", 1);
  audio_->enqueue_microphone("phone", mic_payload(session, 701), 3);
  EXPECT_TRUE(eventually([&] { return audio_->status().last_error.has_value(); }));
  EXPECT_TRUE(audio_->status().last_error->starts_with("Microphone audio could not reach Orbalune Audio ("));
  audio_->join_microphone_worker();
}

TEST_F(Bridge, AMicrophoneWorkerThatCannotStartDropsAudio) {
  CameraAudio::Options options;
  options.start_thread = [](std::function<void()>) -> std::optional<std::thread> { return std::nullopt; };
  make_audio(std::move(options));
  const std::uint32_t session = start(true, false, true, false);
  audio_->enqueue_microphone("phone", mic_payload(session, 700), 1);
  audio_->enqueue_microphone("phone", mic_payload(session, 701), 2);
  EXPECT_EQ(audio_->status().microphone_packets, 0u);
  // Publishing directly still works: only the worker is missing.
  EXPECT_TRUE(audio_->publish_microphone("phone", mic_payload(session, 702), 3));
}

TEST_F(Bridge, TheWatchdogSwitchesOffARequestWithoutAnAnswer) {
  CameraAudio::Options options;
  options.acknowledge_timeout = std::chrono::milliseconds(50);
  make_audio(std::move(options));
  run_io();
  auto rx = state_.broadcast_tx.subscribe();
  auto first = audio_->configure_for_token(state_, "phone", true, true);
  auto second = audio_->configure_for_token(state_, "phone", true, false);  // replaces the first's timer
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return audio_->status().last_error.has_value(); }));
  auto now = audio_->status();
  EXPECT_EQ(now.last_error, std::string(camera_audio::kNotStarted));
  EXPECT_FALSE(now.microphone || now.speaker || now.microphone_ready || now.speaker_ready);
  std::vector<json> sent;
  ASSERT_TRUE(eventually([&] {
    for (auto r = rx.try_recv(); r.status == server::TextChannel::Status::Value; r = rx.try_recv())
      sent.push_back(json::parse(*r.item));
    return sent.size() >= 3;
  }));
  EXPECT_EQ(sent.back(), camera_audio::audio_message("phone", second->session_id, false, false));
  EXPECT_EQ(sent.size(), 3u) << "one request's answer, one per request";
}

TEST_F(Bridge, AnAnswerInTimeKeepsTheWatchdogSilent) {
  CameraAudio::Options options;
  options.acknowledge_timeout = std::chrono::milliseconds(50);
  make_audio(std::move(options));
  run_io();
  auto rx = state_.broadcast_tx.subscribe();
  const std::uint32_t session = start(true, false, true, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto now = audio_->status();
  EXPECT_EQ(now.session_id, session);
  EXPECT_TRUE(now.microphone_ready);
  EXPECT_FALSE(now.last_error);
  int messages = 0;
  for (auto r = rx.try_recv(); r.status == server::TextChannel::Status::Value; r = rx.try_recv()) ++messages;
  EXPECT_EQ(messages, 1);
}

TEST_F(Bridge, SpeakerPacketsCarryWhatApplicationsPlayed) {
  platform::sim_reset(seed({{"speakerPlayback", 0.25}}));
  make_audio({});
  const std::uint32_t session = start(false, true, false, true);
  ASSERT_EQ(default_output(), ca::kVirtualDevice);
  auto rx = state_.binary_messages("phone");
  std::atomic<bool> run{true};
  std::thread speaker([&] { audio_->speaker_worker(state_, run); });
  std::vector<media_transport::MediaPacket> packets;
  auto played = [](const media_transport::MediaPacket& p) {
    for (std::size_t i = 12; i + 1 < p.payload.size(); i += 2)
      if (p.payload[i] == 0x00 && p.payload[i + 1] == 0x20) return true;
    return false;
  };
  eventually([&] {
    for (auto r = rx.try_recv(); r.status == server::BinaryChannel::Status::Value; r = rx.try_recv())
      packets.push_back(*media_transport::MediaPacket::decode(*r.item));
    return packets.size() >= 3 && std::any_of(packets.begin(), packets.end(), played);
  });
  run = false;
  audio_->wake_speaker();
  speaker.join();
  ASSERT_GE(packets.size(), 3u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_EQ(p.kind, media_transport::kKindSpeaker);
    EXPECT_EQ(p.sequence, i + 1) << "the sender counts from 1";
    ASSERT_TRUE(camera_audio::pcm_well_formed(p.payload));
    EXPECT_EQ(camera_audio::pcm_session_id(p.payload), session);
  }
  // 0.25 arrives as 8192; silence only where the audio server ran late (or before it started).
  std::set<std::int16_t> values;
  for (const auto& p : packets)
    for (std::size_t i = 12; i + 1 < p.payload.size(); i += 2) values.insert(std::int16_t(p.payload[i] | (p.payload[i + 1] << 8)));
  EXPECT_TRUE(values.contains(8192));
  values.erase(0);
  EXPECT_EQ(values, std::set<std::int16_t>{8192});
  EXPECT_GE(audio_->status().speaker_packets, packets.size());
}

TEST_F(Bridge, SpeakerAudioForADeviceThatIsNoLongerTheCameraStopsItsSession) {
  const std::uint32_t session = start(false, true, false, true);
  ASSERT_NE(session, 0u);
  ASSERT_TRUE(camera_->bridge()->stop_source("phone"));
  std::atomic<bool> run{true};
  std::thread speaker([&] { audio_->speaker_worker(state_, run); });
  EXPECT_TRUE(eventually([&] { return audio_->status().session_id == 0; }));
  run = false;
  audio_->wake_speaker();
  speaker.join();
  EXPECT_EQ(default_output(), ca::kBuiltInSpeaker);
}

TEST_F(Bridge, TheDesktopShellPicksAConnectedPhoneByItsPairedId) {
  fixtures::TempConfigDir dir;
  auto admin = server::PairingAdmin::create();
  ASSERT_TRUE(admin) << admin.error();
  auto device = [](std::string id, std::string platform) {
    server::Device d;
    d.id = std::move(id);
    d.name = "Phone";
    d.platform = std::move(platform);
    return d;
  };
  {
    auto model = admin->state.lock_model();
    model->devices_by_token["phone"] = device("phone-id", "ios");
    model->devices_by_token["laptop"] = device("laptop-id", "computer");
    model->devices_by_token["away"] = device("away-id", "android");
    model->connection_counts["phone"];
    model->connection_counts["laptop"];
  }
  EXPECT_EQ(camera_audio::configure_camera_audio(*admin, *audio_, "laptop-id", true, false).error(),
            "Choose a connected phone or tablet");
  EXPECT_EQ(camera_audio::configure_camera_audio(*admin, *audio_, "nobody", true, false).error(),
            "Choose a connected phone or tablet");
  EXPECT_EQ(camera_audio::configure_camera_audio(*admin, *audio_, "away-id", true, false).error(),
            "Connect the phone before enabling audio");
  auto status = camera_audio::configure_camera_audio(*admin, *audio_, "phone-id", true, true);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available && status->microphone && status->speaker);
  EXPECT_NE(status->session_id, 0u);
  EXPECT_FALSE(status->microphone_ready || status->speaker_ready);
}

}  // namespace
