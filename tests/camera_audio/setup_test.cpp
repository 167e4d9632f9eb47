// The audio driver installer with the simulated program runner standing in for the system's
// script runner, in a temporary application bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "camera_audio/camera_audio.h"
#include "platform/journal.h"
#include "platform/sim.h"
#include "support/utf8.h"
#include "virtual_camera/camera.h"

namespace {

namespace fs = std::filesystem;

class FakeDriver final : public camera_audio::AudioDriver {
 public:
  std::atomic<bool> present{false};
  bool available() override { return present.load(); }
  camera_audio::AudioStatus configure(bool, bool) override { return 0; }
  camera_audio::AudioStatus publish(std::span<const std::uint8_t>) override { return 0; }
  std::size_t take(std::span<std::uint8_t>) override { return 0; }
};

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim_reset();
    platform::journal_clear();
    root_ = fs::temp_directory_path() / ("orbalune-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    make_bundle(root_ / "Orbalune.app");
    driver_ = std::make_shared<FakeDriver>();
    audio_ = std::make_shared<camera_audio::CameraAudio>(std::make_shared<virtual_camera::Camera>(),
                                                          camera_audio::CameraAudio::Options{.driver = driver_, .start_thread = {}});
  }
  void TearDown() override {
    fs::remove_all(root_);
    platform::sim_reset();
  }

  static void make_bundle(const fs::path& app) {
    fs::create_directories(app / "Contents" / "MacOS");
    fs::create_directories(app / "Contents" / "Resources" / "OrbaluneAudio.driver");
    std::ofstream(app / "Contents" / "Resources" / "install-macos-audio-driver.sh") << "exit 0\n";
    std::ofstream(app / "Contents" / "MacOS" / "brisquell-desktop") << "";
  }

  camera_audio_setup::InstallOptions options(const fs::path& app) {
    camera_audio_setup::InstallOptions o;
    o.executable = [exe = app / "Contents" / "MacOS" / "brisquell-desktop"]() -> support::Result<fs::path> {
      return exe;
    };
    o.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, camera_audio_setup::kDeviceCheckPause);
      ++pauses_;
    };
    return o;
  }

  static std::vector<nlohmann::json> runs() {
    std::vector<nlohmann::json> out;
    for (auto& e : platform::journal_entries())
      if (e["api"] == "process.run") out.push_back(e);
    return out;
  }

  fs::path root_;
  std::shared_ptr<FakeDriver> driver_;
  std::shared_ptr<camera_audio::CameraAudio> audio_;
  int pauses_ = 0;
};

TEST_F(Installer, RunsTheBundledScriptWithAdministratorRightsThroughTheScriptRunner) {
  driver_->present = true;
  ASSERT_TRUE(camera_audio_setup::install(*audio_, options(root_ / "Orbalune.app")));
  EXPECT_EQ(pauses_, 0) << "the device was there at the first check";
  EXPECT_FALSE(audio_->installing());
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["program"], "/usr/bin/osascript");
  const auto resources = (root_ / "Orbalune.app" / "Contents" / "Resources").string();
  EXPECT_EQ(r[0]["args"], nlohmann::json::array(
                              {"-e",
                               "on run argv\ndo shell script (item 1 of argv) with administrator privileges with prompt "
                               "\"Orbalune needs to install its microphone and speaker device. Computer audio will "
                               "briefly restart.\"\nend run",
                               "--",
                               "/bin/bash '" + resources + "/install-macos-audio-driver.sh' '" + resources +
                                   "/OrbaluneAudio.driver'"}));
}

TEST_F(Installer, AQuoteInThePathStaysInsideOneShellWord) {
  driver_->present = true;
  const fs::path app = root_ / "Bob's Apps" / "Orbalune.app";
  make_bundle(app);
  ASSERT_TRUE(camera_audio_setup::install(*audio_, options(app)));
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  const std::string command = r[0]["args"][3];
  const std::string quoted_root = "'" + root_.string() + "/Bob'\\''s Apps/Orbalune.app/Contents/Resources/";
  EXPECT_EQ(command, "/bin/bash " + quoted_root + "install-macos-audio-driver.sh' " + quoted_root +
                         "OrbaluneAudio.driver'");
  EXPECT_EQ(camera_audio_setup::shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(camera_audio_setup::shell_quote(""), "''");
}

TEST_F(Installer, FailuresOfTheScriptRunner) {
  struct Case {
    const char* what;
    nlohmann::json outcome;
    std::string expected;
  };
  const std::string long_text(600, 'x');
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";  // é, two bytes each
  const Case cases[] = {
      {"cancelled prompt", {{"exit", 1}, {"stderr", "execution error: User canceled. (-128)"}},
       "Audio setup was cancelled. Your camera still works; choose Enable audio to try again."},
      {"script failure", {{"exit", 2}, {"stderr", "cp: no space left"}}, "Audio setup could not finish: cp: no space left"},
      {"long error", {{"exit", 1}, {"stderr", long_text}}, "Audio setup could not finish: " + long_text.substr(0, 500)},
      {"long error in two-byte characters", {{"exit", 1}, {"stderr", accents}},
       "Audio setup could not finish: " + accents.substr(0, 1000)},
      {"invalid bytes", {{"exit", 1}, {"stderr", "bad \xFF byte"}}, "Audio setup could not finish: bad \xEF\xBF\xBD byte"},
      {"killed", {{"signal", 9}}, "Audio setup could not finish: "},
  };
  for (const auto& c : cases) {
    platform::sim_reset({{"programs", {{"/usr/bin/osascript", c.outcome}}}});
    auto result = camera_audio_setup::install(*audio_, options(root_ / "Orbalune.app"));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_TRUE(support::decode_utf8(result.error())) << c.what << ": the sentence must stay valid UTF-8";
    EXPECT_FALSE(audio_->installing()) << c.what;
  }
  platform::sim_reset();
  platform::sim_fail("process.run", "No such file or directory", 1);
  auto result = camera_audio_setup::install(*audio_, options(root_ / "Orbalune.app"));
  EXPECT_EQ(result.error(), "Audio setup could not start: No such file or directory");
}

TEST_F(Installer, WaitsThirtyChecksForTheDevice) {
  auto result = camera_audio_setup::install(*audio_, options(root_ / "Orbalune.app"));
  EXPECT_EQ(result.error(),
            "The audio device was installed but macOS has not registered it. Restart Orbalune and try again.");
  EXPECT_EQ(pauses_, 30);
  EXPECT_FALSE(audio_->installing());
}

TEST_F(Installer, NeverPromptsWithoutAnIntactBundle) {
  const std::string not_bundled =
      "This Orbalune build does not include audio setup. Install the latest desktop build and try again.";
  // A bundle whose signature does not hold.
  platform::sim_reset({{"bundleSignatureValid", false}});
  EXPECT_EQ(camera_audio_setup::install(*audio_, options(root_ / "Orbalune.app")).error(), not_bundled);
  // A bundle without the script, and one without the driver.
  platform::sim_reset();
  const fs::path no_script = root_ / "NoScript.app", no_driver = root_ / "NoDriver.app";
  make_bundle(no_script);
  make_bundle(no_driver);
  fs::remove(no_script / "Contents" / "Resources" / "install-macos-audio-driver.sh");
  fs::remove_all(no_driver / "Contents" / "Resources" / "OrbaluneAudio.driver");
  EXPECT_EQ(camera_audio_setup::install(*audio_, options(no_script)).error(), not_bundled);
  EXPECT_EQ(camera_audio_setup::install(*audio_, options(no_driver)).error(), not_bundled);
  // An executable with no folder above it.
  camera_audio_setup::InstallOptions top;
  top.executable = []() -> support::Result<fs::path> { return fs::path("/brisquell-desktop"); };
  EXPECT_EQ(camera_audio_setup::install(*audio_, top).error(), "Open the installed Orbalune app to enable audio");
  top.executable = []() -> support::Result<fs::path> { return support::fail("No such file or directory"); };
  EXPECT_EQ(camera_audio_setup::install(*audio_, top).error(), "No such file or directory");
  EXPECT_TRUE(runs().empty());
  EXPECT_FALSE(audio_->installing());
}

TEST_F(Installer, HoldsBackWhileAudioIsRequested) {
  driver_->present = true;
  ASSERT_TRUE(audio_->configure("phone", true, false));
  EXPECT_EQ(camera_audio_setup::install(*audio_, options(root_ / "Orbalune.app")).error(),
            "Turn microphone and speaker off before updating audio setup");
  EXPECT_TRUE(runs().empty());
}

TEST_F(Installer, ASecondInstallationIsRefusedWhileOneRuns) {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, release = false;
  auto o = options(root_ / "Orbalune.app");
  o.sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    driver_->present = true;
  };
  std::thread first([&] { EXPECT_TRUE(camera_audio_setup::install(*audio_, o)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting; });
  }
  EXPECT_TRUE(camera_audio_setup::is_installing(*audio_));
  EXPECT_EQ(camera_audio_setup::install(*audio_, o).error(), "Audio setup is already running");
  EXPECT_TRUE(camera_audio_setup::is_installing(*audio_)) << "the refused call leaves the flag alone";
  EXPECT_EQ(audio_->configure("phone", true, true).error(),
            "Wait for audio setup to finish before starting microphone or speaker");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_FALSE(camera_audio_setup::is_installing(*audio_));
  EXPECT_EQ(runs().size(), 1u);
}

}  // namespace
