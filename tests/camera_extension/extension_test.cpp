// The camera extension's states against the scripted system extension service, the probe runs
// and the device query, with a hand-stepped clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "camera_extension/camera_extension.h"
#include "fixtures/common.h"
#include "platform/journal.h"
#include "platform/main_queue.h"
#include "platform/sim.h"

namespace {

using namespace std::chrono_literals;
using camera_extension::CameraExtension;
using nlohmann::json;

const json kAliveCamera = json::array({json{{"uid", "B2C8B733-EAC7-4DCA-BA2A-BEE0E7D16B77"}, {"alive", true}}});

class Extension : public ::testing::Test {
 protected:
  Extension() {
    platform::sim_reset(json{{"cameraExtensionBundled", true}, {"appPath", "/Applications/Orbalune.app"}});
    platform::journal_clear();
    CameraExtension::Options options;
    options.probe_path = [this]() -> std::optional<std::filesystem::path> {
      if (!probe_present) return std::nullopt;
      return std::filesystem::path("/probe");
    };
    options.run_probe = [this](const std::filesystem::path&) {
      ++probe_runs;
      return probe_answer;
    };
    options.background = [](std::function<void()> work) { work(); };
    extension = CameraExtension::create(options);
  }

  std::string status() { return extension->diagnostics().status; }
  std::string message() { return extension->diagnostics().message; }
  void answer(json system_extension) {
    platform::sim_set("systemExtension", std::move(system_extension));
  }
  void settle() { platform::main_queue::flush(); }

  fixtures::ScopedManualClock clock;
  bool probe_present = true;
  std::optional<bool> probe_answer;
  int probe_runs = 0;
  std::shared_ptr<CameraExtension> extension;
};

TEST_F(Extension, OlderSystemsAreUnsupported) {
  platform::sim_set("osVersion", "12.2");
  const auto d = extension->diagnostics();
  EXPECT_FALSE(d.supported);
  EXPECT_EQ(d.macos_major_version, 12u);
  EXPECT_EQ(d.status, "unsupported");
  EXPECT_EQ(d.message, "Orbalune Camera requires macOS 12.3 or later.");
  EXPECT_EQ(extension->activate().error(), "Orbalune Camera requires macOS 12.3 or later.");
  platform::sim_set("osVersion", "12.3");
  EXPECT_TRUE(extension->diagnostics().supported);
}

TEST_F(Extension, WithoutTheBundleOrFromElsewhereThereIsNothingToActivate) {
  platform::sim_set("cameraExtensionBundled", false);
  EXPECT_EQ(status(), "notBundled");
  EXPECT_EQ(message(), "Install the signed Orbalune app in Applications to enable the virtual webcam.");
  EXPECT_EQ(extension->activate().error(),
            "Camera installation requires a signed Orbalune app containing the camera extension in /Applications.");
  platform::sim_set("cameraExtensionBundled", true);
  platform::sim_set("appPath", "/Users/me/Downloads/Orbalune.app");
  EXPECT_EQ(status(), "readyToActivate");
  EXPECT_EQ(extension->activate().error(), "Move Orbalune to /Applications before enabling its camera extension.");
  EXPECT_TRUE(platform::journal_entries("sysext.activate").empty());
}

TEST_F(Extension, CompletionWaitsFifteenSecondsForTheCameraService) {
  answer({{"activation", "finished"}});
  // The main queue is held until the submission has been read: the system's answer runs on
  // that queue's own thread and could otherwise come before activate() has returned.
  std::promise<void> gate;
  platform::main_queue::post([held = gate.get_future().share()] { held.wait(); });
  fixtures::ReleaseOnce open(gate);
  auto submitted = extension->activate();
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->status, "activating");
  EXPECT_EQ(submitted->message, "Waiting for macOS to enable Orbalune Camera.");
  EXPECT_EQ(platform::journal_entries("sysext.activate"),
            (std::vector<json>{{{"api", "sysext.activate"}, {"identifier", camera_extension::extension_identifier()}}}));
  EXPECT_TRUE(camera_extension::extension_identifier().ends_with(".desktop.cameraextension"));
  open();
  settle();
  EXPECT_EQ(status(), "waitingForService");
  clock->advance(14s);
  EXPECT_EQ(status(), "waitingForService");
  clock->advance(1s);
  EXPECT_EQ(status(), "serviceUnavailable");
  EXPECT_TRUE(message().starts_with("macOS enabled Orbalune Camera, but its camera service is unavailable. In System "
                                    "Settings > General > Login Items & Extensions"));
  platform::sim_set("osVersion", "14.6");
  EXPECT_EQ(status(), "serviceUnavailable");
  EXPECT_EQ(message(),
            "macOS enabled Orbalune Camera, but its camera service is unavailable. Reopen Orbalune and your video "
            "app. If it stays unavailable, save your work and restart this Mac.");
  // The device comes alive.
  platform::sim_set("cameraDevices", kAliveCamera);
  EXPECT_EQ(status(), "ready");
  EXPECT_TRUE(extension->diagnostics().available);
  EXPECT_EQ(message(), "Orbalune Camera is enabled and available to video apps.");
}

TEST_F(Extension, TheSystemsOtherAnswers) {
  struct Case {
    json activation;
    std::string os;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"needsApproval", "15.0", "needsApproval", "Approve Orbalune Camera in System Settings, then return to Orbalune."},
      {"needsApproval", "12.4", "needsApproval",
       "Approve Orbalune Camera in System Preferences, then return to Orbalune."},
      {"finishedNeedsReboot", "15.0", "needsRestart", "Restart this Mac to finish enabling Orbalune Camera."},
      {json{{"failed", "The operation couldn't be completed."}}, "15.0", "failed",
       "The operation couldn't be completed."},
  };
  for (const auto& c : cases) {
    auto fresh = CameraExtension::create();
    platform::sim_set("osVersion", c.os);
    answer({{"activation", c.activation}});
    ASSERT_TRUE(fresh->activate());
    settle();
    EXPECT_EQ(fresh->diagnostics().status, c.status) << c.activation;
    EXPECT_EQ(fresh->diagnostics().message, c.message) << c.activation;
  }
}

TEST_F(Extension, PropertiesAnswers) {
  const std::string id = camera_extension::extension_identifier();
  auto entry = [&](bool enabled, bool awaiting, std::string version = "1", bool uninstalling = false) {
    return json{{"bundleId", id},          {"enabled", enabled},         {"awaitingApproval", awaiting},
                {"uninstalling", uninstalling}, {"bundleVersion", version}, {"shortVersion", "1.0"}};
  };
  platform::sim_set("cameraExtensionInfo", json{{"CFBundleVersion", "1"}, {"CFBundleShortVersionString", "1.0"}});
  struct Case {
    const char* what;
    json properties;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing found", json::array(), "readyToActivate", "Orbalune Camera is ready to be enabled."},
      {"another extension only", json::array({json{{"bundleId", "other"}, {"enabled", true}}}), "readyToActivate",
       "Orbalune Camera is ready to be enabled."},
      {"being uninstalled", json::array({entry(true, false, "1", true)}), "readyToActivate",
       "Orbalune Camera is ready to be enabled."},
      {"installed, not enabled", json::array({entry(false, false)}), "readyToActivate",
       "Orbalune Camera is installed but not enabled."},
      {"awaiting approval", json::array({entry(false, true)}), "needsApproval",
       "Approve Orbalune Camera in System Settings, then return to Orbalune."},
      {"an enabled entry beats an earlier one", json::array({entry(false, true), entry(true, false)}),
       "waitingForService",
       "macOS approved Orbalune Camera. Waiting for its camera service to start; this is checked automatically."},
      {"another version enabled", json::array({entry(true, false, "2")}), "updateAvailable",
       "Update Orbalune Camera to use the component included in this app."},
  };
  for (const auto& c : cases) {
    auto fresh = CameraExtension::create();
    answer({{"properties", c.properties}});
    fresh->refresh();
    settle();
    EXPECT_EQ(fresh->diagnostics().status, c.status) << c.what;
    EXPECT_EQ(fresh->diagnostics().message, c.message) << c.what;
  }
}

TEST_F(Extension, APropertiesAnswerWhileActivatingChangesNothing) {
  ASSERT_TRUE(extension->activate());  // the system never answers it
  answer({{"properties", json::array()}});
  extension->refresh();
  settle();
  EXPECT_EQ(status(), "activating");
  EXPECT_TRUE(platform::journal_entries("sysext.properties").empty()) << "no request while activating";
}

TEST_F(Extension, RefreshesAndProbeRunsAreSpaced) {
  probe_answer = true;
  extension->refresh();
  clock->advance(1s);
  extension->refresh();
  EXPECT_EQ(probe_runs, 1);
  EXPECT_EQ(platform::journal_entries("sysext.properties").size(), 1u);
  clock->advance(2s);
  extension->refresh();
  EXPECT_EQ(probe_runs, 2);
  EXPECT_EQ(platform::journal_entries("sysext.properties").size(), 2u);
  probe_present = false;
  clock->advance(3s);
  extension->refresh();
  EXPECT_EQ(probe_runs, 2) << "no probe to run";
}

TEST_F(Extension, AProbeAnswerIsTrustedForEightSeconds) {
  probe_answer = false;
  extension->refresh();
  platform::sim_set("cameraDevices", kAliveCamera);
  EXPECT_FALSE(extension->diagnostics().available) << "the probe said no";
  clock->advance(7s);
  probe_answer = std::nullopt;  // a probe that hangs and is killed
  extension->refresh();
  EXPECT_FALSE(extension->diagnostics().available) << "the old answer stays";
  clock->advance(1s);
  EXPECT_TRUE(extension->diagnostics().available) << "stale: asked in process";
  EXPECT_EQ(status(), "ready");
}

TEST_F(Extension, OpeningTheSettings) {
  ASSERT_TRUE(extension->open_settings());
  auto opened = platform::journal_entries("workspace.open_url");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0]["url"].get<std::string>().starts_with("x-apple.systempreferences:"));
  platform::sim_set("openUrlStatus", 1);
  EXPECT_EQ(extension->open_settings().error(), "Could not open System Settings. Open it from the Apple menu.");
  platform::sim_fail("workspace.open_url", "No such file or directory");
  EXPECT_EQ(extension->open_settings().error(), "Could not open System Settings: No such file or directory");
}

// The default background: each probe run on a thread of the extension's own, joined when probes
// close and when the extension goes.
TEST(ExtensionProbes, RunsOnItsOwnThreadThatClosingAndTheEndJoin) {
  fixtures::ScopedManualClock clock;
  platform::sim_reset(json{{"cameraExtensionBundled", true}});
  struct Runs {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> off_caller{true};
  };
  auto runs = std::make_shared<Runs>();
  const auto caller = std::this_thread::get_id();
  CameraExtension::Options options;
  options.probe_path = [] { return std::filesystem::path("/probe"); };
  options.run_probe = [runs, caller](const std::filesystem::path&) -> std::optional<bool> {
    if (std::this_thread::get_id() == caller) runs->off_caller = false;
    ++runs->started;
    std::this_thread::sleep_for(200ms);
    ++runs->finished;
    return true;
  };
  auto extension = CameraExtension::create(options);

  (void)extension->refresh();
  ASSERT_TRUE(fixtures::eventually([&] { return runs->started.load() == 1; }));
  extension->close_probes();
  EXPECT_EQ(runs->finished.load(), 1) << "closing waits for the run under way";
  EXPECT_TRUE(runs->off_caller.load());
  EXPECT_TRUE(extension->diagnostics().available) << "its answer stands";

  clock->advance(4s);
  (void)extension->refresh();
  EXPECT_EQ(runs->started.load(), 1) << "a run is due, but probes are closed";
  extension->open_probes();
  (void)extension->refresh();
  EXPECT_EQ(runs->started.load(), 1) << "the refused run counted for the spacing";
  clock->advance(4s);
  (void)extension->refresh();
  ASSERT_TRUE(fixtures::eventually([&] { return runs->started.load() == 2; }));
  extension.reset();
  EXPECT_EQ(runs->finished.load(), 2) << "the extension's end waits for its run";
}

TEST(DeviceQuery, OddAnswersCountAsAbsent) {
  using namespace platform::cmio;
  const std::string uid(camera_extension::kVirtualCameraUid);
  struct Case {
    const char* what;
    SizeAnswer size;
    ListAnswer list;
    UidAnswer id;
    AliveAnswer alive;
    bool found;
  };
  const std::vector<Case> cases = {
      {"alive", {0, 4}, {0, 4, {32}}, {0, 8, uid}, {0, 4, 1}, true},
      {"list size 1,048,580", {0, 1048580}, {0, 4, {32}}, {0, 8, uid}, {0, 4, 1}, false},
      {"list size 1,048,576", {0, 1048576}, {0, 4, {32}}, {0, 8, uid}, {0, 4, 1}, true},
      {"list size 6", {0, 6}, {0, 4, {32}}, {0, 8, uid}, {0, 4, 1}, false},
      {"list size 0", {0, 0}, {0, 0, {}}, {0, 8, uid}, {0, 4, 1}, false},
      {"size query failed", {kUnknownPropertyStatus, 4}, {0, 4, {32}}, {0, 8, uid}, {0, 4, 1}, false},
      {"more came back than asked", {0, 4}, {0, 8, {32, 33}}, {0, 8, uid}, {0, 4, 1}, false},
      {"no device came back", {0, 4}, {0, 0, {}}, {0, 8, uid}, {0, 4, 1}, false},
      {"a UID answer of 4 bytes", {0, 4}, {0, 4, {32}}, {0, 4, uid}, {0, 4, 1}, false},
      {"another UID", {0, 4}, {0, 4, {32}}, {0, 8, "other"}, {0, 4, 1}, false},
      {"not alive", {0, 4}, {0, 4, {32}}, {0, 8, uid}, {0, 4, 0}, false},
      {"an alive answer of 8 bytes", {0, 4}, {0, 4, {32}}, {0, 8, uid}, {0, 8, 1}, false},
      {"the alive query failed", {0, 4}, {0, 4, {32}}, {0, 8, uid}, {kUnknownPropertyStatus, 4, 1}, false},
  };
  for (const auto& c : cases) {
    camera_extension::DeviceQueries q;
    q.list_size = [&] { return c.size; };
    q.list = [&](std::uint32_t) { return c.list; };
    q.uid = [&](ObjectId) { return c.id; };
    q.alive = [&](ObjectId) { return c.alive; };
    EXPECT_EQ(camera_extension::virtual_camera_alive(q), c.found) << c.what;
  }
}

TEST(DeviceQuery, TheSimulatedDeviceList) {
  platform::sim_reset();
  EXPECT_FALSE(camera_extension::virtual_camera_alive());
  platform::sim_set("cameraDevices", json::array({json{{"uid", "other"}, {"alive", true}},
                                                  json{{"uid", camera_extension::kVirtualCameraUid}, {"alive", false}}}));
  EXPECT_FALSE(camera_extension::virtual_camera_alive());
  platform::sim_set("cameraDevices", json::array({json{{"uid", "other"}, {"alive", true}},
                                                  json{{"uid", camera_extension::kVirtualCameraUid}, {"alive", true}}}));
  EXPECT_TRUE(camera_extension::virtual_camera_alive());
  platform::sim_fail("cmio.device_uid", "failed", 2);
  EXPECT_FALSE(camera_extension::virtual_camera_alive());
  EXPECT_TRUE(camera_extension::virtual_camera_alive());
}

// Probe runs of real child processes: small shell scripts stand in for the probe.
class ProbeRun : public ::testing::Test {
 protected:
  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  fixtures::TempDir dir;
};

TEST_F(ProbeRun, ExitStatusesAndTheKill) {
  EXPECT_EQ(camera_extension::run_probe(script("present", "exit 0")), true);
  EXPECT_EQ(camera_extension::run_probe(script("absent", "exit 2")), false);
  EXPECT_EQ(camera_extension::run_probe(script("odd", "exit 3")), std::nullopt);
  EXPECT_EQ(camera_extension::run_probe(dir.path() / "missing"), std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(camera_extension::run_probe(script("hangs", "exec sleep 30")), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "killed, not waited for";
}

TEST_F(ProbeRun, TheProbeInheritsNothingButTheNullDevice) {
  // A descriptor of ours without close-on-exec, as a socket of a library might be.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto probe = script("checks", "[ -e /proc/$$/fd/" + std::to_string(leaked) +
                                          " ] && exit 3\n"
                                          "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] || exit 4\n"
                                          "[ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || exit 5\n"
                                          "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 6\n"
                                          "[ $# -eq 0 ] || exit 7\n"
                                          "exit 0");
  EXPECT_EQ(camera_extension::run_probe(probe), true);
  ::close(leaked);
}

}  // namespace
