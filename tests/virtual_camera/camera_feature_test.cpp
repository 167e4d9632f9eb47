// The camera as a feature behind the real client-message dispatcher: "camera.status", camera
// video packets and their keyframe requests, a departing device, the desktop's camera commands
// with their refusals and the start watchdog, and the camera's threads ended with its hold.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/common.h"
#include "fixtures/dispatch_doubles.h"
#include "platform/main_queue.h"
#include "platform/sim.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_dispatch/dispatcher.h"
#include "virtual_camera/camera.h"
#include "virtual_camera/streams.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPhone = "phone-token";
constexpr const char* kTablet = "tablet-token";

json capture(int rotation = 0) {
  return json{{"position", "back"},
              {"width", 1280},
              {"height", 720},
              {"fps", 30},
              {"rotation", rotation},
              {"modes", json::array({json{{"position", "back"}, {"width", 1280}, {"height", 720}, {"frameRates", {30}}},
                                     json{{"position", "back"}, {"width", 3840}, {"height", 2160}, {"frameRates", {30}},
                                          {"lensId", "wide"}}})}};
}

std::vector<json> of_type(const std::vector<json>& pushes, const std::string& type) {
  std::vector<json> out;
  for (const auto& p : pushes)
    if (p.value("type", "") == type) out.push_back(p);
  return out;
}

class CameraFeature : public ::testing::Test {
 protected:
  explicit CameraFeature(virtual_camera::Camera::Options options = {})
      : camera(std::make_shared<virtual_camera::Camera>(std::move(options))) {
    platform::sim_reset();
    fixtures::pair_device(state, kTablet, "tablet-1");
    camera->set_audio_hooks({[] { return false; }, [this] { return installing; },
                             [this](std::string_view token) { audio_stops.emplace_back(token); }});
    attached = fixtures::attach_features(state, {virtual_camera::feature(camera)});
  }
  ~CameraFeature() override { camera->end_run(); }

  void dispatch(const json& message, const std::string& token = kPhone) {
    boost::asio::io_context runtime;
    const server::RunContext ctx = fixtures::run_context(state);
    const std::string text = message.dump();
    bool finished = false;
    boost::asio::co_spawn(runtime, server::handle_client_message(ctx, token, text, false),
                          [&](std::exception_ptr e) { finished = !e; });
    runtime.run();
    ASSERT_TRUE(finished);
  }
  bool video(const Bytes& unit, const std::string& token = kPhone) {
    return state.features->media_packet(fixtures::run_context(state), token, 1, 0, unit, false);
  }
  void connect(const std::string& token) {
    auto model = state.lock_model();
    model->connection_counts[token] = server::ConnectionCounts{1, 0};
  }

  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  fixtures::LogCapture logs;
  bool installing = false;
  std::vector<std::string> audio_stops;
  std::shared_ptr<virtual_camera::Camera> camera;
  server::AttachedFeatures attached;
};

TEST_F(CameraFeature, ADeviceTakesTheCameraAndAnotherIsRefused) {
  dispatch({{"type", "camera.status"}, {"active", true}, {"cameraPosition", "back"}});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "camera.status"}, {"targetToken", kPhone}, {"active", true},
                           {"cameraPosition", "back"}, {"audioVersion", 1}, {"audioSupported", true},
                           {"audioAvailable", false}, {"allowed", true}, {"error", nullptr}}));
  EXPECT_EQ(sent[1]["desktopOnly"], true);
  EXPECT_EQ(sent[1]["active"], true);
  EXPECT_EQ(sent[1]["sourceDeviceId"], "phone-1");
  EXPECT_EQ(sent[1]["diagnostics"]["sourceActive"], true);
  EXPECT_EQ(sent[1]["diagnostics"].size(), 22u);
  EXPECT_TRUE(camera->bridge()->is_source(kPhone));

  dispatch({{"type", "camera.status"}, {"active", true}}, kTablet);
  sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u) << "no desktop push for a refused device";
  EXPECT_EQ(sent[0]["targetToken"], kTablet);
  EXPECT_EQ(sent[0]["active"], false);
  EXPECT_EQ(sent[0]["allowed"], false);
  EXPECT_EQ(sent[0]["error"], "camera_unavailable");
  EXPECT_TRUE(sent[0]["cameraPosition"].is_null());
  EXPECT_EQ(audio_stops, std::vector<std::string>{kTablet});
  EXPECT_TRUE(camera->bridge()->is_source(kPhone)) << "the source is not disturbed";
}

// The desktop's push carries the camera's records with their keys in declared order: the
// diagnostics, the capture settings and their modes as written, and the system camera.
TEST_F(CameraFeature, TheRecordsKeepTheirKeyOrderInThePush) {
  dispatch({{"type", "camera.status"}, {"active", true}, {"capture", capture(90)}});
  std::vector<std::string> desktop;
  for (const auto& text : pushes.take_texts())
    if (text.find(R"("desktopOnly":true)") != std::string::npos) desktop.push_back(text);
  ASSERT_FALSE(desktop.empty());
  const auto raw = nlohmann::ordered_json::parse(desktop.back());
  auto keys_in_text = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  struct Case {
    const char* pointer;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"/diagnostics",
       {"isRunning", "sourceActive", "sourceSettings", "sourceRotation", "sourceDeviceId", "connectedClients",
        "encodedPacketsReceived", "framesPublished", "decodeFailures", "recoveryRequests", "queueResets",
        "lastDecodeMs", "lastQueueMs", "bytesPublished", "lastResolution", "lastError", "zoomFactor", "torchEnabled",
        "torchLevel", "focusPoint", "audioMuted", "systemCamera"}},
      {"/diagnostics/sourceSettings/phone-1", {"position", "width", "height", "fps", "screenSaver", "rotation", "modes"}},
      {"/diagnostics/sourceSettings/phone-1/modes/1", {"position", "width", "height", "frameRates", "lensId"}},
      {"/diagnostics/systemCamera", {"macosMajorVersion", "supported", "bundled", "available", "status", "message"}},
      // The push around them keeps the wire's ascending order.
      {"", {"active", "desktopOnly", "diagnostics", "sourceDeviceId", "type"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys_in_text(raw.at(nlohmann::ordered_json::json_pointer(c.pointer))), c.keys) << c.pointer;
}

TEST_F(CameraFeature, AnInactiveReportFromAnotherDeviceSendsNoDesktopPushUnlessSettingsCame) {
  dispatch({{"type", "camera.status"}, {"active", false}}, kTablet);
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["allowed"], true);
  EXPECT_TRUE(sent[0]["error"].is_null());

  dispatch({{"type", "camera.status"}, {"active", false}, {"capture", capture(90)}}, kTablet);
  sent = pushes.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["active"], false);
  EXPECT_TRUE(sent[1]["sourceDeviceId"].is_null());
  EXPECT_EQ(sent[1]["diagnostics"]["sourceSettings"]["tablet-1"]["rotation"], 90);
  EXPECT_EQ(sent[1]["diagnostics"]["sourceRotation"], 0) << "not the source";

  // The source's own settings turn its picture; invalid ones are not kept.
  json bad = capture(45);
  dispatch({{"type", "camera.status"}, {"active", true}, {"capture", capture(270)}});
  dispatch({{"type", "camera.status"}, {"active", true}, {"capture", bad}});
  EXPECT_EQ(camera->bridge()->diagnostics().source_rotation, 270u);
  EXPECT_EQ(camera->bridge()->diagnostics().source_settings.at("phone-1").rotation, 270u);

  // Stopping ends the device's audio too.
  pushes.take();
  dispatch({{"type", "camera.status"}, {"active", false}});
  EXPECT_FALSE(camera->bridge()->source_token());
  EXPECT_EQ(audio_stops.back(), kPhone);
  EXPECT_EQ(pushes.take().size(), 2u) << "it was the source: the desktop learns it stopped";
}

TEST_F(CameraFeature, NoCameraWhileTheAudioDriverInstalls) {
  installing = true;
  dispatch({{"type", "camera.status"}, {"active", true}});
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], "camera_unavailable");
  EXPECT_FALSE(camera->bridge()->source_token());
}

TEST_F(CameraFeature, ABrokenSliceAsksTheSourceForOneKeyframe) {
  const auto stream = camera_streams::make_stream(320, 240, 3);
  dispatch({{"type", "camera.status"}, {"active", true}});
  EXPECT_TRUE(video(stream.access_units[0]));
  // Decoded before the next unit comes, so that one does not wait long enough to be dropped.
  for (int i = 0; i < 2000 && camera->bridge()->diagnostics().last_decode_ms == 0; ++i) std::this_thread::sleep_for(5ms);
  const Bytes broken = {0, 0, 0, 1, 0x41, 0xCC, 0x80, 0x12, 0x34, 0x56};
  pushes.take();
  EXPECT_TRUE(video(broken));
  for (int i = 0; i < 2000 && camera->bridge()->diagnostics().decode_failures == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(camera->bridge()->diagnostics().decode_failures, 1u);
  // The next packets from the source carry the request back; only one goes out.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(video(stream.access_units[1]));
  EXPECT_TRUE(video(stream.access_units[1], kTablet)) << "taken, and ignored: not the source";
  const auto keyframes = of_type(pushes.take(), "camera.control");
  ASSERT_EQ(keyframes.size(), 1u);
  EXPECT_EQ(keyframes[0], (json{{"type", "camera.control"}, {"targetToken", kPhone}, {"action", "keyframe"}}));
  EXPECT_EQ(camera->bridge()->diagnostics().last_error, "Native camera decode failed: 0xbebbb1b7");
  EXPECT_FALSE(state.features->media_packet(fixtures::run_context(state), kPhone, 2, 0, broken, false))
      << "microphone packets are not the camera's";
}

TEST_F(CameraFeature, ADepartingSourceReleasesTheCamera) {
  dispatch({{"type", "camera.status"}, {"active", true}});
  pushes.take();
  server::release_token(state, kTablet, server::ReleaseReason::session_end);
  EXPECT_TRUE(pushes.take().empty()) << "not the source: only its audio stops";
  EXPECT_EQ(audio_stops, std::vector<std::string>{kTablet});
  server::release_token(state, kPhone, server::ReleaseReason::input_session_end);
  EXPECT_EQ(pushes.take(), (std::vector<json>{{{"type", "camera.status"}, {"desktopOnly", true}, {"active", false}}}));
  EXPECT_FALSE(camera->bridge()->source_token());
}

virtual_camera::CameraControlRequest start_request(std::string device_id = "phone-1") {
  virtual_camera::CameraControlRequest r;
  r.device_id = std::move(device_id);
  r.action = "start";
  r.position = "back";
  r.resolution = "720p";
  r.fps = 30;
  return r;
}

TEST_F(CameraFeature, StartCommandRefusalsInOrder) {
  {
    auto model = state.lock_model();
    server::Device computer;
    computer.id = "mac-1";
    computer.platform = "computer";
    model->devices_by_token["mac-token"] = computer;
  }
  connect("mac-token");
  // The tablet reported its modes: 4k only with the wide lens at 30 fps.
  dispatch({{"type", "camera.status"}, {"active", false}, {"capture", capture()}}, kTablet);
  using Change = std::function<void(virtual_camera::CameraControlRequest&)>;
  struct Case {
    const char* what;
    Change change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"fps 0 before anything else", [](auto& r) { r.fps = 0; r.resolution = "nope"; r.lens_id = ""; },
       "Choose a frame rate supported by the camera"},
      {"fps 241", [](auto& r) { r.fps = 241; }, "Choose a frame rate supported by the camera"},
      {"a lens of 257 bytes", [](auto& r) { r.lens_id = std::string(257, 'l'); r.resolution = "nope"; },
       "Invalid camera lens"},
      {"stabilization off", [](auto& r) { r.stabilization_policy = "off"; r.resolution = "nope"; },
       "Choose a supported stabilization policy"},
      {"resolution 1080", [](auto& r) { r.resolution = "1080"; }, "Invalid camera resolution"},
      {"a lens before the device reported its lenses", [](auto& r) { r.lens_id = "wide"; },
       "Start Camera once to discover this device's lenses"},
      {"4k at 60 where 4k runs at 30",
       [](auto& r) { r.device_id = "tablet-1"; r.resolution = "4k"; r.fps = 60; r.lens_id = "wide"; },
       "This camera does not support the selected resolution and frame rate"},
      {"a paired computer", [](auto& r) { r.device_id = "mac-1"; }, "Choose a paired phone or tablet for Camera"},
      {"an unknown id", [](auto& r) { r.device_id = "nobody"; }, "Choose a paired phone or tablet for Camera"},
      {"a phone without a connection", [](auto&) {}, "Connect the selected phone or tablet before starting Camera"},
      {"stop without a connection", [](auto& r) { r.action = "stop"; },
       "Connect the selected phone or tablet before starting Camera"},
  };
  for (const auto& c : cases) {
    auto r = start_request();
    c.change(r);
    auto result = virtual_camera::send_camera_control(state, *camera, r);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  installing = true;
  connect(kPhone);
  auto r = start_request();
  EXPECT_EQ(virtual_camera::send_camera_control(state, *camera, r).error(),
            "Wait for audio setup to finish before starting Camera mode");
  installing = false;
  // The tablet's selection that its modes offer passes those checks.
  connect(kTablet);
  auto wide = start_request("tablet-1");
  wide.resolution = "3840x2160";
  wide.lens_id = "wide";
  EXPECT_TRUE(virtual_camera::send_camera_control(state, *camera, wide));
  EXPECT_EQ(virtual_camera::send_camera_control(state, *camera, r).error(),
            "Stop the active camera before selecting another device");
  EXPECT_TRUE(camera->bridge()->is_source(kTablet));
}

// The watchdog threads of the start command, started and released by the test.
struct WatchdogRig {
  std::shared_ptr<fixtures::Gate> gate = std::make_shared<fixtures::Gate>();
  std::vector<std::thread> threads;
};

virtual_camera::Camera::Options watched(const std::shared_ptr<WatchdogRig>& rig) {
  virtual_camera::Camera::Options options;
  options.sleep_for = [gate = rig->gate](std::chrono::seconds s) {
    EXPECT_EQ(s, std::chrono::seconds(15));
    gate->wait(std::chrono::seconds(30));
  };
  options.start_watchdog = [rig = rig.get()](std::function<void()> body) {
    rig->threads.emplace_back(std::move(body));
    return true;
  };
  return options;
}

class CameraCommands : public CameraFeature {
 protected:
  CameraCommands() : CameraCommands(std::make_shared<WatchdogRig>()) {}
  explicit CameraCommands(std::shared_ptr<WatchdogRig> r) : CameraFeature(watched(r)), rig(std::move(r)) {
    connect(kPhone);
  }
  ~CameraCommands() override { release_watchdogs(); }
  void release_watchdogs() {
    rig->gate->open();
    for (auto& t : rig->threads) t.join();
    rig->threads.clear();
  }
  std::shared_ptr<WatchdogRig> rig;
};

TEST_F(CameraCommands, StartSendsTheRequestAndTheWatchdogStopsADeviceThatNeverStarted) {
  auto r = start_request();
  r.lens_id = std::nullopt;
  r.stabilization_policy = "maximum";
  r.zoom = 2.5;
  r.torch = true;
  ASSERT_TRUE(virtual_camera::send_camera_control(state, *camera, r));
  EXPECT_EQ(pushes.take(), (std::vector<json>{{{"type", "camera.control"}, {"targetToken", kPhone},
                                               {"action", "start"}, {"cameraPosition", "back"},
                                               {"resolution", "720p"}, {"fps", 30}, {"screenSaver", false},
                                               {"cameraLensId", nullptr}, {"stabilizationPolicy", "maximum"},
                                               {"enabled", true}, {"factor", 2.5}}}));
  EXPECT_EQ(virtual_camera::camera_source_device_id(state, *camera), "phone-1");
  EXPECT_FALSE(camera->bridge()->diagnostics().source_active);
  const auto status = virtual_camera::camera_status(state, *camera);
  EXPECT_EQ(status.source_device_id, "phone-1");
  ASSERT_EQ(rig->threads.size(), 1u);
  release_watchdogs();
  auto sent = pushes.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "camera.control"}, {"targetToken", kPhone}, {"action", "stop"}}));
  EXPECT_EQ(sent[1]["error"], "camera_timeout");
  EXPECT_EQ(sent[1]["message"], "The phone or tablet did not start its camera. Keep Orbalune open and try again.");
  EXPECT_EQ(sent[1]["desktopOnly"], true);
  EXPECT_EQ(sent[1]["active"], false);
  EXPECT_TRUE(sent[1]["diagnostics"].is_object());
  EXPECT_FALSE(camera->bridge()->source_token());
}

TEST_F(CameraCommands, ADeviceThatStartsItsCameraKeepsIt) {
  ASSERT_TRUE(virtual_camera::send_camera_control(state, *camera, start_request()));
  dispatch({{"type", "camera.status"}, {"active", true}});
  pushes.take();
  ASSERT_EQ(rig->threads.size(), 1u);
  release_watchdogs();
  EXPECT_TRUE(pushes.take().empty());
  EXPECT_TRUE(camera->bridge()->is_source(kPhone));

  // Stop lets it go and ends its audio.
  auto stop = start_request();
  stop.action = "stop";
  ASSERT_TRUE(virtual_camera::send_camera_control(state, *camera, stop));
  EXPECT_FALSE(camera->bridge()->source_token());
  EXPECT_EQ(audio_stops, std::vector<std::string>{kPhone});
  EXPECT_EQ(pushes.take()[0]["action"], "stop");
}

std::size_t running_threads() { return static_cast<std::size_t>(fixtures::threads_named()); }

std::string thread_names() {
  std::string names;
  for (const auto& name : fixtures::thread_names()) names += name + " ";
  return names;
}

TEST(CameraWorkers, DroppingTheHoldJoinsEveryThreadTheCameraStarted) {
  platform::sim_reset();
  fixtures::ScopedManualClock clock;  // the extension spaces its probe runs by 3 s
  fixtures::TempConfigDir config;
  server::CompanionState state = fixtures::paired_state(kPhone);
  fixtures::PushCollector pushes{state};
  (void)fixtures::run_context(state);  // the binary's blocking pool is there before threads are counted
  platform::main_queue::post([] {});  // and the simulated Mac's main queue, which the status starts
  platform::main_queue::flush();
  const std::size_t before = running_threads();

  // The extension's probe run, on the extension's own thread, lasts a while.
  auto probing = std::make_shared<std::atomic<int>>(0);
  camera_extension::CameraExtension::Options probe;
  probe.probe_path = [] { return std::filesystem::path("/nonexistent/OrbaluneCameraDiscovery"); };
  probe.run_probe = [probing](const std::filesystem::path&) -> std::optional<bool> {
    ++*probing;
    std::this_thread::sleep_for(300ms);
    return true;
  };
  virtual_camera::Camera::Options options;
  options.extension = camera_extension::CameraExtension::create(probe);
  auto camera = std::make_shared<virtual_camera::Camera>(options);
  auto attached = fixtures::attach_features(state, {virtual_camera::feature(camera)});
  {
    auto model = state.lock_model();
    model->connection_counts[kPhone] = server::ConnectionCounts{1, 0};
  }
  // The start command claims the source (the decoder thread) and arms its 15 s watchdog; the
  // status command starts a probe run.
  ASSERT_TRUE(virtual_camera::send_camera_control(state, *camera, start_request()));
  (void)virtual_camera::camera_status(state, *camera);
  ASSERT_TRUE(fixtures::eventually([&] { return probing->load() == 1; }));
  EXPECT_GE(running_threads(), before + 3);
  pushes.take();

  const auto stopping = std::chrono::steady_clock::now();
  attached.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s) << "the watchdog's wait is cut short";
  EXPECT_TRUE(fixtures::eventually([&] { return running_threads() == before; }, 2s))
      << thread_names() << "; " << before << " before";
  EXPECT_TRUE(pushes.take().empty()) << "a watchdog cut short stops nothing";

  // The camera now answers as one that is not running, and starts nothing.
  auto again = start_request();
  again.action = "stop";
  EXPECT_TRUE(virtual_camera::send_camera_control(state, *camera, again));
  EXPECT_FALSE(camera->bridge()->claim_source(kPhone));
  EXPECT_FALSE(camera->is_source(kPhone));
  EXPECT_TRUE(virtual_camera::send_camera_control(state, *camera, start_request()).error().starts_with("Stop the active"));
  clock->advance(4s);
  (void)virtual_camera::camera_status(state, *camera);
  EXPECT_EQ(probing->load(), 1) << "no probe run after the stop, though one is due";
  EXPECT_EQ(running_threads(), before);
}

TEST(CameraWorkers, TheFeatureOffersItsCameraToOtherFeatures) {
  server::CompanionState state = fixtures::paired_state(kPhone);
  auto camera = std::make_shared<virtual_camera::Camera>();
  auto attached = fixtures::attach_features(state, {virtual_camera::feature(camera)});
  auto found = state.features->services().find<virtual_camera::CameraService>();
  EXPECT_EQ(found, std::static_pointer_cast<virtual_camera::CameraService>(camera));
  EXPECT_FALSE(found->is_source(kPhone));
  EXPECT_FALSE(found->source_active());
  ASSERT_TRUE(camera->bridge()->claim_source(kPhone));
  EXPECT_TRUE(found->is_source(kPhone));
  EXPECT_FALSE(found->source_active()) << "claimed, not confirmed";
  ASSERT_TRUE(camera->bridge()->confirm_source(kPhone));
  EXPECT_TRUE(found->source_active());

  // A feature built without a camera makes its own.
  server::CompanionState other = fixtures::paired_state(kPhone);
  auto own = fixtures::attach_features(other, {virtual_camera::feature()});
  auto made = other.features->services().find<virtual_camera::CameraService>();
  ASSERT_TRUE(made);
  EXPECT_NE(made, found);
}

}  // namespace
