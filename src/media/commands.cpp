// Carrying out media commands: MediaRemote commands with media keys behind them, the output
// volume, and the worker that runs the commands of linked computers.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "macos_volume/macos_volume.h"
#include "media/media.h"
#include "platform/appkit.h"
#include "platform/cg.h"
#include "platform/nowplaying.h"
#include "support/log.h"
#include "support/thread.h"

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

// The bounded queue of the computer media worker.
struct ComputerQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> words;
};

void run_computer_media(ComputerQueue* queue) {
  support::set_current_thread_name("orbalune-computer-media");
  for (;;) {
    std::string word;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->words.empty(); });
      word = std::move(queue->words.front());
      queue->words.pop_front();
    }
    if (!send_media_command_blocking(word))
      support::log_line("[orbalune] ", "remote media command failed: " + support::escape(word));
  }
}

ComputerQueue& computer_queue() {
  // Created with its thread on first use; both live until the process ends.
  static ComputerQueue* queue = [] {
    auto* q = new ComputerQueue;
    try {
      std::thread(run_computer_media, q).detach();
    } catch (const std::system_error&) {
      support::log_line("[orbalune] ", "could not start computer media worker");
      std::abort();
    }
    return q;
  }();
  return *queue;
}

}  // namespace

bool send_media_command_blocking(std::string_view command) {
  if (command == "mute") return orbalune_output_volume_command(macos_volume::kMuteToggle);
  if (command == "volume_up") return orbalune_output_volume_command(macos_volume::kVolumeUp);
  if (command == "volume_down") return orbalune_output_volume_command(macos_volume::kVolumeDown);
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

support::Status queue_computer_media_command(std::string command) {
  ComputerQueue& queue = computer_queue();
  {
    std::lock_guard lock(queue.mutex);
    if (queue.words.size() >= kComputerQueueCapacity) return support::fail("computer media queue is full");
    queue.words.push_back(std::move(command));
  }
  queue.ready.notify_one();
  return {};
}

}  // namespace media
