// The shell's insides, shared by set-up and the command table (private to desktop).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/preflight.h"

namespace support {
class BlockingPool;
}
namespace platform::app {
class Host;
}
namespace shortcut_recorder {
class ShortcutRecorder;
}
namespace deck {
class DeckEditor;
}
namespace deck_actions {
class DeckActions;
}
namespace obs {
class ObsClient;
}
namespace virtual_camera {
class Camera;
}
namespace camera_audio {
class CameraAudio;
}
namespace virtual_display {
class VirtualDisplaySessionManager;
}
namespace keyboard {
class KeyboardHelperProbe;
}
namespace media {
class MediaControl;
}
namespace computer_control {
class InputTopologyCache;
class InputReceiver;
}

namespace desktop {

using Reply = support::Result<nlohmann::ordered_json>;

// The services of the program's features the commands use, found once at set-up; a missing
// one is null and the commands that need it answer that it is not part of this program.
struct FoundServices {
  std::shared_ptr<deck::DeckEditor> deck;
  std::shared_ptr<deck_actions::DeckActions> deck_actions;
  std::shared_ptr<obs::ObsClient> obs;
  std::shared_ptr<virtual_camera::Camera> camera;
  std::shared_ptr<camera_audio::CameraAudio> camera_audio;
  std::shared_ptr<virtual_display::VirtualDisplaySessionManager> displays;
  std::shared_ptr<keyboard::KeyboardHelperProbe> keyboard;
  std::shared_ptr<media::MediaControl> media;
};

struct Row;

struct Shell::Impl {
  SetupOptions options;
  std::shared_ptr<platform::app::Host> app;

  // The shell's runtime: its io_context, run by its own threads until the shell ends.
  std::optional<boost::asio::io_context> io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<support::BlockingPool> blocking;

  ManagedValues managed;
  FoundServices found;
  // This Mac's topology as the pointer paths read it: one cache for the input from linked
  // computers and the local capture.
  std::shared_ptr<computer_control::InputTopologyCache> input_topology;
  std::unique_ptr<shortcut_recorder::ShortcutRecorder> recorder;
  std::vector<Row> rows;

  // Whether Screen Recording needs a permission on a system without its two functions, asked
  // of "sw_vers" once per shell.
  std::mutex screen_capture_mutex;
  std::optional<bool> screen_capture_required;

  Impl();
  ~Impl();

  const Row* find(std::string_view name) const;
  // The keyboard helper's probe as preflight takes it.
  KeyboardProbe keyboard_probe() const;
  // The receiver of input from linked computers, over the found keyboard and media services.
  std::shared_ptr<computer_control::InputReceiver> make_input_receiver() const;
  bool screen_capture_permission_required();
  // The live probes of the set-up report.
  PreflightProbes gather_probes();
};

using ImmediateFn = std::optional<Reply> (*)(Shell::Impl& shell, const Args& args);
using BackgroundFn = boost::asio::awaitable<Reply> (*)(Shell::Impl& shell, Args args);

// One command: its name, declared arguments, mode and work. A background row's worker text
// comes before the description of a failed worker; an immediate row's work answers none when
// it never answers (restart_app).
struct Row {
  std::string_view name;
  std::vector<ArgSpec> args;
  Mode mode = Mode::immediate;
  std::string_view worker_text;
  ImmediateFn immediate = nullptr;
  BackgroundFn background = nullptr;
  bool quick = false;
};

// The 62 rows in table order.
std::vector<Row> command_rows();

// start_companion_services' wait: starts the server unless it is started or ready, then up to
// `wait.rounds` checks `wait.pause` apart, reading the ready flag before the error each time.
// Errors: "Orbalune could not start its connection services: {error}" as soon as an error is
// recorded; "Orbalune connection services did not start within five seconds. Retry the setup
// checks." when the checks run out.
boost::asio::awaitable<support::Status> wait_for_services(ServiceStartup startup, ServiceWait wait);

// The Screen Recording request on the app's main thread, waited for at most `limit`.
boost::asio::awaitable<support::Result<bool>> request_screen_capture_on_main(std::shared_ptr<platform::app::Host> app,
                                                                           std::chrono::milliseconds limit);

}  // namespace desktop
