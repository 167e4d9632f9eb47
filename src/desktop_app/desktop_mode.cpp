// The desktop mode's run loop. Until the window exists, the main thread runs a small event loop
// of its own: the signals that end the application and the hand-overs of later launches. The
// shell's set-up builds the program from the same feature list as the headless mode and starts
// the companion server in the background.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "desktop/desktop.h"
#include "desktop/single_instance.h"
#include "desktop_app/desktop_app.h"
#include "platform/app.h"
#include "server/config.h"
#include "support/log.h"

namespace desktop_app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTag = "[brisquell] ";

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

DesktopOptions default_desktop_options(std::vector<std::string> args) {
  DesktopOptions options;
  options.features = program_features();
  options.args = std::move(args);
  return options;
}

support::Result<DesktopListen> desktop_listen(const DesktopOptions& options) {
  DesktopListen listen;
  listen.port = options.port ? *options.port : headless_port(std::getenv("ORBALUNE_PORT"));
  if (options.host) {
    listen.host = *options.host;
  } else {
    auto from_env = headless_host(std::getenv("ORBALUNE_HOST"));
    if (!from_env) return support::fail(from_env.error());
    listen.host = std::move(*from_env);
  }
  if (auto limits = headless_http_limits(std::getenv("ORBALUNE_HTTP_LIMITS"), listen.run_options); !limits)
    support::log_line(kTag, limits.error());
  return listen;
}

int run_desktop(DesktopOptions options) {
  // The main thread's loop. SIGINT and SIGTERM are caught from here on, so a signal during
  // set-up still ends the mode through its exit events.
  asio::io_context loop;
  asio::signal_set signals(loop);
  for (int sig : {SIGINT, SIGTERM}) {
    boost::system::error_code ignored;
    signals.add(sig, ignored);
  }

  auto listen = desktop_listen(options);
  if (!listen) {
    support::log_line(kTag, listen.error());
    return 1;
  }
  const std::string& host = listen->host;
  const std::uint16_t port = listen->port;
  server::RunOptions& run_options = listen->run_options;

  // One instance per configuration folder; a later launch only brings the first one forward.
  std::unique_ptr<desktop::InstanceLock> instance;
  if (options.single_instance) {
    if (auto folder = server::config_dir(); folder && !folder->empty()) {
      auto claim = desktop::claim_single_instance(*folder, desktop::SecondLaunch{options.args, working_directory()});
      if (!claim) {
        support::log_line(kTag, "could not check for a running Orbalune: " + support::escape(claim.error()));
        return 1;
      }
      if (std::holds_alternative<desktop::HandedOver>(*claim)) {
        support::log_line(kTag, "Orbalune is already running; its window was brought forward");
        return 0;
      }
      instance = std::move(std::get<std::unique_ptr<desktop::InstanceLock>>(*claim));
    } else {
      support::log_line(kTag, "no configuration folder: a second launch will not find this one");
    }
  }

  desktop::SetupOptions setup;
  setup.features = std::move(options.features);
  setup.app = options.app ? options.app : std::make_shared<platform::app::SimulatedHost>();
  setup.host = host;
  setup.port = port;
  setup.run_options = std::move(run_options);
  auto shell = desktop::setup_application(std::move(setup));
  if (!shell) {
    support::log_line(kTag, shell.error());
    return 1;
  }
  desktop::Shell& app = **shell;
  support::log_line(kTag, "desktop mode without its window; the companion server starts on http://" +
                              socket_address(host, port));

  if (instance)
    instance->serve(loop.get_executor(), [&app](desktop::SecondLaunch launch) {
      app.handle_second_instance(launch.args, launch.cwd);
    });

  int status = 0;
  bool ready = true;
  if (options.on_ready) {
    if (auto started = options.on_ready(app); !started) {
      support::log_line(kTag, started.error());
      status = 1;
      ready = false;
    }
  }
  if (ready) {
    signals.async_wait([&loop](const boost::system::error_code& error, int) {
      if (!error) loop.stop();
    });
    loop.run();
  }

  // The end: no more hand-overs, the exit events (as the framework delivers both), then the
  // shell with the server and every feature, and last the instance's lock.
  if (instance) instance->stop();
  app.handle_run_event(desktop::RunEvent::exit_requested);
  app.handle_run_event(desktop::RunEvent::exit);
  if (options.on_exit) options.on_exit();
  shell->reset();
  instance.reset();
  return status;
}

}  // namespace desktop_app
