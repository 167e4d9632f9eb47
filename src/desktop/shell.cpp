// The set-up of the desktop mode and the shell's life: its runtime, its managed values, the
// services it asks the features for, the calls it hands to the command table, its run events
// and its end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "cable_transport/cable_diagnostics.h"
#include "camera_audio/camera_audio.h"
#include "computer_capture/computer_capture.h"
#include "computer_capture/tasks.h"
#include "computer_control/computer_control.h"
#include "computer_control/input_receiver.h"
#include "computer_control/layout_store.h"
#include "computer_control/sessions.h"
#include "deck/deck.h"
#include "deck_actions/deck_actions.h"
#include "desktop/shell_impl.h"
#include "discovery/endpoints.h"
#include "keyboard/keyboard.h"
#include "media/media.h"
#include "media/media_control.h"
#include "obs/obs.h"
#include "platform/app.h"
#include "platform/cg.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/feature.h"
#include "shortcut_recorder/shortcut_recorder.h"
#include "support/async_wait.h"
#include "support/blocking_pool.h"
#include "support/log.h"
#include "support/ready_flag.h"
#include "support/utf8.h"
#include "virtual_camera/camera.h"
#include "virtual_display/virtual_display.h"

namespace desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTag = "[orbalune] ";
// How long the end of the shell waits for a cancelled server run to wind down.
constexpr auto kServerStopGrace = std::chrono::seconds(3);

// The shortcut recorder's side of the window: the app's main thread and its events.
class AppWindow final : public shortcut_recorder::Window {
 public:
  explicit AppWindow(std::shared_ptr<platform::app::Host> app) : app_(std::move(app)) {}
  support::Status run_on_main_thread(std::function<void()> task) override {
    return app_->run_on_main_thread(std::move(task));
  }
  void emit(std::string_view event, const nlohmann::json& payload) override { app_->emit(event, payload); }

 private:
  std::shared_ptr<platform::app::Host> app_;
};

// Calls the host's answer at most once.
class AnswerOnce {
 public:
  explicit AnswerOnce(Answer answer) : answer_(std::move(answer)) {}
  void operator()(Reply reply) {
    if (done_.exchange(true)) return;
    if (answer_) answer_(std::move(reply));
  }

 private:
  Answer answer_;
  std::atomic<bool> done_{false};
};

std::optional<std::string> default_product_version() {
  const std::vector<std::string> args{"-productVersion"};
  auto outcome = platform::process::run("/usr/bin/sw_vers", args);
  if (!outcome || !outcome->success()) return std::nullopt;
  return support::utf8_lossy(outcome->stdout_text);
}

asio::awaitable<void> run_background(Shell::Impl* shell, const Row* row, Args args, std::shared_ptr<AnswerOnce> answer) {
  Reply reply;
  try {
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto task = row->background(*shell, std::move(args));
    reply = co_await std::move(task);
  } catch (const std::exception& e) {
    reply = support::fail(std::string(row->worker_text) + e.what());
  }
  (*answer)(std::move(reply));
}

// A request's answer from the main thread; the flag is set when it is there or when its sender
// went without sending.
struct MainThreadReply {
  support::ReadyFlag done;
  std::mutex mutex;
  std::optional<bool> granted;
};

class MainThreadSender {
 public:
  explicit MainThreadSender(std::shared_ptr<MainThreadReply> reply) : reply_(std::move(reply)) {}
  MainThreadSender(const MainThreadSender&) = delete;
  MainThreadSender& operator=(const MainThreadSender&) = delete;
  ~MainThreadSender() { reply_->done.set(); }
  void send(bool granted) {
    {
      std::lock_guard lock(reply_->mutex);
      reply_->granted = granted;
    }
    reply_->done.set();
  }

 private:
  std::shared_ptr<MainThreadReply> reply_;
};

}  // namespace

nlohmann::ordered_json to_json(const ServerEndpoint& e) {
  nlohmann::ordered_json j;
  j["baseUrl"] = e.base_url;
  j["wsUrl"] = e.ws_url;
  j["desktopName"] = e.desktop_name;
  j["authToken"] = e.auth_token;
  j["lanAddresses"] = e.lan_addresses;
  return j;
}

std::vector<CommandInfo> command_list() {
  std::vector<CommandInfo> out;
  for (const Row& row : command_rows()) out.push_back(CommandInfo{row.name, row.mode, row.args, row.quick});
  return out;
}

nlohmann::ordered_json command_list_json() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CommandInfo& c : command_list()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const ArgSpec& a : c.args) {
      nlohmann::ordered_json arg;
      arg["key"] = a.key;
      arg["type"] = arg_type_name(a.type);
      arg["optional"] = a.optional;
      args.push_back(std::move(arg));
    }
    nlohmann::ordered_json entry;
    entry["name"] = c.name;
    entry["mode"] = c.mode == Mode::immediate ? "I" : "B";
    entry["args"] = std::move(args);
    list.push_back(std::move(entry));
  }
  return list;
}

// ---- Waits ---------------------------------------------------------------------------------

asio::awaitable<support::Status> wait_for_services(ServiceStartup startup, ServiceWait wait) {
  if (startup.start) startup.start();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int round = 0; round < wait.rounds; ++round) {
    // The ready flag first: a server that became ready wins over an error recorded earlier.
    if (startup.ready()) break;
    if (auto error = startup.startup_error())
      co_return support::fail("Orbalune could not start its connection services: " + *error);
    timer.expires_after(wait.pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (startup.ready()) co_return support::Status{};
  co_return support::fail("Orbalune connection services did not start within five seconds. Retry the setup checks.");
}

asio::awaitable<support::Result<bool>> request_screen_capture_on_main(std::shared_ptr<platform::app::Host> app,
                                                                     std::chrono::milliseconds limit) {
  auto reply = std::make_shared<MainThreadReply>();
  {
    auto sender = std::make_shared<MainThreadSender>(reply);
    auto scheduled = app->run_on_main_thread([sender = std::move(sender)] {
      support::log_line(kTag, "requesting macOS Screen Recording access on the main thread");
      const bool granted = platform::cg::request_screen_capture_access();
      support::log_line(kTag, std::string("macOS Screen Recording request returned granted=") +
                                  (granted ? "true" : "false"));
      sender->send(granted);
    });
    if (!scheduled) co_return support::fail("could not schedule Screen Recording request: " + scheduled.error());
  }
  support::ReadyNotifier* sources[] = {&reply->done};
  const auto end = co_await support::wait_any(sources, std::chrono::steady_clock::now() + limit);
  std::lock_guard lock(reply->mutex);
  if (reply->granted) co_return *reply->granted;
  if (end == support::WaitEnd::deadline) co_return support::fail("macOS did not finish the Screen Recording request");
  co_return support::fail("Screen Recording request was cancelled before completion");
}

// ---- The shell's insides --------------------------------------------------------------------

Shell::Impl::Impl() = default;
Shell::Impl::~Impl() = default;

const Row* Shell::Impl::find(std::string_view name) const {
  for (const Row& row : rows)
    if (row.name == name) return &row;
  return nullptr;
}

KeyboardProbe Shell::Impl::keyboard_probe() const {
  KeyboardProbe probe;
  if (auto keyboard = found.keyboard) {
    probe.ready_without_input = [keyboard] { return keyboard->helper_ready_without_input(); };
    probe.send_empty_report = [keyboard] { return keyboard->send_empty_report(); };
  }
  return probe;
}

std::shared_ptr<computer_control::InputReceiver> Shell::Impl::make_input_receiver() const {
  computer_control::InputReceiver::Options o;
  o.topology = input_topology;
  if (auto keyboard = found.keyboard)
    o.keyboard_ready_without_input = [keyboard] { return keyboard->helper_ready_without_input(); };
  // The media feature's control runs each command through the output volume it started.
  if (auto media = found.media) o.run_media_command = [media](std::string_view word) { return media->command(word); };
  o.mac_key_name = [](std::uint16_t code) { return computer_capture::mac_key_name(code); };
  return std::make_shared<computer_control::InputReceiver>(std::move(o));
}

bool Shell::Impl::screen_capture_permission_required() {
  std::lock_guard lock(screen_capture_mutex);
  if (!screen_capture_required) {
    auto version = options.product_version ? options.product_version() : default_product_version();
    screen_capture_required = desktop::screen_capture_permission_required(version);
  }
  return *screen_capture_required;
}

PreflightProbes Shell::Impl::gather_probes() {
  PreflightProbes p;
  p.requires_installation = requires_installation();
  p.input = probe_input_backend(keyboard_probe(), false);
  const auto cable = cable_transport::diagnostics();
  p.usb_connections = cable.ios_active_connections + cable.android_active_connections;
  p.apple_usb_service = apple_usb_service_reachable();
  p.lan_addresses = options.lan_addresses();
  const bool functions = platform::cg::screen_capture_functions_available();
  p.screen_capture = screen_capture_state(functions, functions && platform::cg::preflight_screen_capture_access(),
                                          !functions && screen_capture_permission_required());
  return p;
}

// ---- The shell -------------------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  Impl& s = *impl_;
  // No recording outlives the shell.
  s.recorder.reset();
  // The server run first: its listeners close and the features' run holds are dropped.
  if (s.managed.companion_runtime) {
    auto& runtime = *s.managed.companion_runtime;
    runtime.stop();
    const auto deadline = std::chrono::steady_clock::now() + kServerStopGrace;
    while (runtime.started() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Blocking work still running is waited for; what is queued is dropped.
  if (s.blocking) s.blocking->stop_and_join();
  // Input capture stops; its thread is joined when the capture goes.
  if (s.managed.computer_capture) s.managed.computer_capture->stop();
  // Every feature stops and joins what it started, in reverse start order.
  if (s.managed.pairing_admin) s.managed.pairing_admin->stop_features();
  // The sessions with linked computers end for good.
  if (s.managed.computer_connections) s.managed.computer_connections->stop();
  // Then the runtime, with whatever background command still waits on it.
  s.work.reset();
  if (s.io) s.io->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.io.reset();
}

const ManagedValues& Shell::managed() const { return impl_->managed; }

bool Shell::invoke(std::string_view name, const nlohmann::json& args, Answer answer) {
  Impl& s = *impl_;
  const Row* row = s.find(name);
  if (!row) return false;
  auto once = std::make_shared<AnswerOnce>(std::move(answer));
  auto decoded = decode_args(row->name, row->args, args);
  if (!decoded) {
    (*once)(support::fail(decoded.error()));
    return true;
  }
  if (row->mode == Mode::immediate) {
    std::optional<Reply> reply;
    try {
      reply = row->immediate(s, *decoded);
    } catch (const std::exception& e) {
      reply = support::fail(std::string(row->name) + " failed: " + e.what());
    }
    if (reply) (*once)(std::move(*reply));
    return true;
  }
  asio::co_spawn(*s.io, run_background(&s, row, std::move(*decoded), once), asio::detached);
  return true;
}

void Shell::handle_run_event(RunEvent event) {
  Impl& s = *impl_;
  switch (event) {
    case RunEvent::exit_requested:
    case RunEvent::exit:
      if (s.managed.computer_capture) s.managed.computer_capture->stop();
      if (s.found.displays) s.found.displays->stop_all();
      support::log_line(kTag, event == RunEvent::exit ? "exit: second screen sessions stopped"
                                                      : "exit requested: second screen sessions stopped");
      return;
    case RunEvent::reopen:
      handle_second_instance({}, {});
      return;
  }
}

void Shell::handle_second_instance(const std::vector<std::string>&, const std::string&) {
  auto& app = *impl_->app;
  const std::string_view main = platform::app::kMainWindow;
  if (!app.has_window(main)) return;
  // Each step regardless of the others' outcome.
  (void)app.window_unminimize(main);
  (void)app.window_show(main);
  (void)app.window_focus(main);
}

// ---- Set-up ----------------------------------------------------------------------------------

support::Result<std::unique_ptr<Shell>> setup_application(SetupOptions options) {
  if (!options.app) return support::fail("the desktop shell needs a window framework");
  if (!options.lan_addresses) options.lan_addresses = [] { return server::connection_addresses(); };
  auto ports = server::PortPlan::listen(options.host, options.port);
  if (!ports) return support::fail(ports.error());

  auto impl = std::make_unique<Shell::Impl>();
  Shell::Impl& s = *impl;
  s.app = options.app;
  s.rows = command_rows();

  // The program's state with its features, from the same list as the headless mode.
  auto admin = server::PairingAdmin::create(options.features);
  if (!admin) return support::fail(admin.error());

  // The shell's runtime and its one blocking pool.
  s.blocking = std::make_shared<support::BlockingPool>();
  s.io.emplace();
  s.work.emplace(s.io->get_executor());
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) s.threads.emplace_back([io = &*s.io] { io->run(); });

  // What the commands use of the features, asked for once.
  if (admin->state.features) {
    const auto& services = admin->state.features->services();
    s.found.deck = services.find<deck::DeckEditor>();
    s.found.deck_actions = services.find<deck_actions::DeckActions>();
    s.found.obs = services.find<obs::ObsClient>();
    s.found.camera = services.find<virtual_camera::Camera>();
    s.found.camera_audio = services.find<camera_audio::CameraAudio>();
    s.found.displays = services.find<virtual_display::VirtualDisplaySessionManager>();
    s.found.keyboard = services.find<keyboard::KeyboardHelperProbe>();
    s.found.media = services.find<media::MediaControl>();
  }
  s.recorder = std::make_unique<shortcut_recorder::ShortcutRecorder>(std::make_shared<AppWindow>(s.app));

  // The virtual camera bridge exists from the start, with its frame server for the extension.
  if (s.found.camera) (void)s.found.camera->bridge();

  // The endpoint the web UI reaches the server by, and the state handle.
  const std::string port_text = std::to_string(options.port);
  s.managed.server_endpoint = ServerEndpoint{"http://127.0.0.1:" + port_text, "ws://127.0.0.1:" + port_text + "/ws",
                                             server::desktop_name(), admin->desktop_token(), options.lan_addresses()};
  s.managed.pairing_admin = *admin;
  // The computer links, read once; a damaged file is kept as the store's load error.
  s.managed.computer_link_store =
      std::make_shared<computer_control::ComputerLinkStore>(computer_control::ComputerLinkStore::load());
  // The layout likewise: a file that cannot be read or does not validate is kept as its error.
  s.managed.computer_layout_store =
      std::make_shared<computer_control::ComputerLayoutStore>(computer_control::ComputerLayoutStore::load());
  // The live sessions with the linked computers, over both stores: attached to the state first
  // (the broadcast sender, and the slot where the dispatcher's rows find them), then every
  // stored link starts connecting. The input they admit is applied by one receiver, which the
  // connections' input services own (its media worker is joined when they go). The input
  // topology is one object, read per event by the capture and by the receiving side.
  s.input_topology = std::make_shared<computer_control::InputTopologyCache>();
  computer_control::InputServices input = computer_control::input_services(s.make_input_receiver());
  auto input_ready = input.computer_input_ready;
  auto connections = computer_control::make_computer_connections(
      *s.managed.computer_link_store, *s.managed.computer_layout_store, s.io->get_executor(), std::move(input));
  computer_control::attach_computer_control(admin->state, connections);
  connections->start_all();

  // Input capture, created stopped, with the task that brings the pointer home on a fallback
  // request and the one that starts it once a linked computer is connected.
  computer_capture::CaptureOptions capture_options;
  capture_options.layouts = *s.managed.computer_layout_store;
  capture_options.connections = connections;
  capture_options.topology = s.input_topology;
  capture_options.input_ready = input_ready;
  if (auto keyboard = s.found.keyboard) capture_options.keyboard_probe = [keyboard] { return keyboard->send_empty_report(); };
  capture_options.media_command = [](const platform::cg::Event& event) { return media::mac_media_command_from_event(event); };
  auto capture = std::make_shared<computer_capture::ComputerCapture>(std::move(capture_options));
  asio::co_spawn(*s.io, computer_capture::restore_on_fallback(capture, connections->subscribe_fallback()),
                 asio::detached);
  s.managed.computer_capture = capture;
  asio::co_spawn(*s.io, computer_capture::automatic_cursor_sharing(connections, capture, s.blocking), asio::detached);
  s.managed.computer_connections = std::move(connections);

  // The companion server, started in the background; its outcome is read by the commands.
  server::CompanionRuntime runtime;
  runtime.set_ports(*ports);
  server::RunOptions run = options.run_options;
  run.blocking = s.blocking;
  runtime.set_options(std::move(run));
  if (options.start_server) runtime.start(*s.io, *admin);
  s.managed.companion_runtime = runtime;

  s.options = std::move(options);
  return std::make_unique<Shell>(std::move(impl));
}

}  // namespace desktop
