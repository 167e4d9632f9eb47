// The audio driver installer: runs the bundle's installation script with administrator rights
// through the system's script runner, then waits for the virtual audio device.
#include <filesystem>
#include <thread>

#include "camera_audio/camera_audio.h"
#include "platform/bundle.h"
#include "platform/process.h"
#include "support/utf8.h"

namespace camera_audio_setup {
namespace {

constexpr std::string_view kNotBundled =
    "This Orbalune build does not include audio setup. Install the latest desktop build and try again.";

// Leaves the installer's flag however the installation ends.
class InstallingFlag {
 public:
  explicit InstallingFlag(camera_audio::CameraAudio& audio) : audio_(audio) {}
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;
  ~InstallingFlag() { audio_.end_install(); }

 private:
  camera_audio::CameraAudio& audio_;
};

std::string path_text(const std::filesystem::path& p) { return support::utf8_lossy(p.native()); }

support::Status run_install(camera_audio::CameraAudio& audio, const InstallOptions& options) {
  if (auto camera = audio.camera(); camera && camera->source_active())
    return support::fail("Stop Camera mode before updating audio setup. Reopen video apps after setup finishes.");
  {
    const auto now = audio.status();
    if (now.microphone || now.speaker)
      return support::fail("Turn microphone and speaker off before updating audio setup");
  }
  auto exe = options.executable ? options.executable() : platform::bundle::executable_path();
  if (!exe) return support::fail(exe.error());
  const std::filesystem::path folder = exe->parent_path();
  if (folder.empty() || !folder.has_parent_path() || folder.parent_path() == folder)
    return support::fail("Open the installed Orbalune app to enable audio");
  const std::filesystem::path contents = folder.parent_path();
  const std::filesystem::path script = contents / "Resources" / "install-macos-audio-driver.sh";
  const std::filesystem::path driver = contents / "Resources" / "OrbaluneAudio.driver";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec) || !std::filesystem::is_directory(driver, ec))
    return support::fail(std::string(kNotBundled));
  // A script that anyone could have changed is never run as root: the bundle's signature must
  // hold before the administrator prompt.
  if (!platform::bundle::signature_valid()) return support::fail(std::string(kNotBundled));

  const std::string command = "/bin/bash " + shell_quote(path_text(script)) + " " + shell_quote(path_text(driver));
  const std::string apple_script = "on run argv\n"
                                   "do shell script (item 1 of argv) with administrator privileges with prompt \"" +
                                   std::string(kPrompt) + "\"\nend run";
  const std::vector<std::string> args{"-e", apple_script, "--", command};
  platform::process::Options run_options;
  run_options.time_limit = std::chrono::minutes(15);  // the prompt waits for the user
  auto ran = platform::process::run("/usr/bin/osascript", args, run_options);
  if (!ran) return support::fail("Audio setup could not start: " + ran.error());
  if (!ran->success()) {
    const std::string text = support::utf8_lossy(ran->stderr_text);
    if (text.find("(-128)") != std::string::npos)
      return support::fail("Audio setup was cancelled. Your camera still works; choose Enable audio to try again.");
    return support::fail("Audio setup could not finish: " + camera_audio::cut_code_points(text, kStderrLimit));
  }
  auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  for (int check = 0; check < kDeviceChecks; ++check) {
    if (audio.status().available) return {};
    sleep(kDeviceCheckPause);
  }
  return support::fail("The audio device was installed but macOS has not registered it. Restart Orbalune and try again.");
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

support::Status install(camera_audio::CameraAudio& audio, const InstallOptions& options) {
  if (!audio.begin_install()) return support::fail("Audio setup is already running");
  InstallingFlag flag(audio);
  return run_install(audio, options);
}

}  // namespace camera_audio_setup
