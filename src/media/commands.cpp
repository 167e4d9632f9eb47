// Carrying out media commands: MediaRemote commands with media keys behind them, the output
// volume, and the media control that runs the commands of linked computers on its own worker.
#include "macos_volume/macos_volume.h"
#include "media/control.h"
#include "media/media.h"
#include "platform/appkit.h"
#include "platform/cg.h"
#include "platform/nowplaying.h"
#include "support/log.h"

namespace media {
namespace {

constexpr std::int64_t kKeyDown = 0x0A;
constexpr std::int64_t kKeyUp = 0x0B;
constexpr std::int16_t kMediaKeySubtype = 8;
constexpr std::size_t kComputerQueueCapacity = 64;

struct PlayerCommand {
  std::string_view word;
  std::uint32_t remote_command;
  std::uint32_t key;
};
constexpr PlayerCommand kPlayerCommands[] = {
    {"play_pause", 2, 16},
    {"next", 4, 17},
    {"previous", 5, 18},
};

struct MediaKey {
  std::uint32_t code;
  std::string_view word;
};
constexpr MediaKey kMediaKeys[] = {
    {0, "volume_up"}, {1, "volume_down"}, {7, "mute"}, {16, "play_pause"}, {17, "next"}, {18, "previous"},
};

}  // namespace

bool send_media_command_blocking(macos_volume::OutputVolume& volume, std::string_view command) {
  if (command == "mute" || command == "volume_up" || command == "volume_down") return volume.command(command);
  for (const auto& c : kPlayerCommands) {
    if (c.word != command) continue;
    if (platform::nowplaying::send_command(c.remote_command)) return true;
    // A press that could not be posted is not followed by a release.
    if (!post_macos_media_key_event(c.key, true)) return false;
    return post_macos_media_key_event(c.key, false);
  }
  return false;
}

bool post_macos_media_key_event(std::uint32_t key, bool down) {
  const std::int64_t data1 = std::int64_t{key} * 65536 + ((down ? kKeyDown : kKeyUp) << 8);
  auto event = platform::appkit::create_system_defined_event(0, kMediaKeySubtype, data1, -1);
  if (!event) return false;
  auto cg_event = platform::appkit::cg_event(*event);
  if (!cg_event) return false;
  (void)platform::cg::post(platform::cg::TapLocation::Hid, *cg_event);
  return true;
}

std::optional<std::pair<std::string, bool>> mac_media_command_from_event(const platform::cg::Event& event) {
  if (event.type != platform::cg::EventType::SystemDefined) return std::nullopt;
  const std::int64_t state = (event.data1 >> 8) & 0xFF;
  if (state != kKeyDown && state != kKeyUp) return std::nullopt;
  if (event.subtype != kMediaKeySubtype) return std::nullopt;
  const auto code = static_cast<std::uint32_t>((event.data1 >> 16) & 0xFFFF);
  for (const auto& k : kMediaKeys)
    if (k.code == code) return std::pair<std::string, bool>(std::string(k.word), state == kKeyDown);
  return std::nullopt;
}

Control::Control()
    : computer_("orbalune-computer-media",
                [this](std::string& word) {
                  if (!send(word))
                    support::log_line("[orbalune] ", "remote media command failed: " + support::escape(word));
                },
                kComputerQueueCapacity) {}

void Control::use_volume(std::shared_ptr<macos_volume::OutputVolume> volume) {
  std::lock_guard lock(volume_mutex_);
  volume_ = std::move(volume);
}

std::shared_ptr<macos_volume::OutputVolume> Control::output_volume() const {
  std::lock_guard lock(volume_mutex_);
  return volume_;
}

bool Control::send(std::string_view word) {
  auto volume = output_volume();
  return volume && send_media_command_blocking(*volume, word);
}

bool Control::command(std::string_view word) { return !stopped_ && send(word); }

bool Control::remote_command(int command) {
  return !stopped_ && command >= 0 && platform::nowplaying::send_command(static_cast<std::uint32_t>(command));
}

bool Control::media_key(int key, bool down) {
  return !stopped_ && key >= 0 && post_macos_media_key_event(static_cast<std::uint32_t>(key), down);
}

bool Control::volume(std::string_view command) {
  if (stopped_ || (command != "volume_up" && command != "volume_down")) return false;
  auto volume = output_volume();
  return volume && volume->command(command);
}

support::Status Control::queue_computer_command(std::string word) {
  switch (computer_.push(std::move(word))) {
    case support::LazyWorker<std::string>::Push::queued:
      return {};
    case support::LazyWorker<std::string>::Push::full:
      return support::fail("computer media queue is full");
    case support::LazyWorker<std::string>::Push::no_thread:
      return support::fail("could not start computer media worker");
    default:
      return support::fail("media control is stopped");
  }
}

void Control::stop() {
  stopped_ = true;
  computer_.stop();
  use_volume(nullptr);
}

}  // namespace media
