// orbalune-ui-testhost: the desktop shell without a window, for the web UI's tests and those of
// the computer links. It runs the real set-up with the simulated window framework, then serves
// the window's page, its commands and its events on 127.0.0.1:Q (tests/desktop/ui_host.h).
// Its one line on standard output is {"P":...,"Q":...,"token":...}. SIGINT or SIGTERM runs the
// exit events and ends it with status 0.
//
// orbalune-ui-testhost [--port P] [--ui-port Q] [--print-commands]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/ui_host.h"
#include "desktop_app/desktop_app.h"
#include "platform/app.h"
#include "support/json.h"

namespace {

namespace asio = boost::asio;

int usage(const std::string& why) {
  std::fprintf(stderr, "orbalune-ui-testhost: %s\nusage: orbalune-ui-testhost [--port P] [--ui-port Q] [--print-commands]\n",
               why.c_str());
  return 2;
}

std::optional<std::uint16_t> port_argument(const char* text) {
  std::string_view t(text);
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port, ui_port;
  bool print_commands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--print-commands") {
      print_commands = true;
    } else if ((arg == "--port" || arg == "--ui-port") && i + 1 < argc) {
      auto value = port_argument(argv[++i]);
      if (!value) return usage("not a port: " + std::string(argv[i]));
      (arg == "--port" ? port : ui_port) = value;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (print_commands) {
    std::cout << support::dump_compact(desktop::command_list_json()) << std::endl;
    return 0;
  }

  const std::uint16_t p = port ? *port : desktop_app::headless_port(std::getenv("ORBALUNE_PORT"));
  if (p == 0) return usage("the companion port must not be 0");
  auto bind_host = desktop_app::headless_host(std::getenv("ORBALUNE_HOST"));
  if (!bind_host) return usage(bind_host.error());

  // SIGINT and SIGTERM are caught from the start, on a small runtime of their own.
  asio::io_context signal_io;
  asio::signal_set signals(signal_io, SIGINT, SIGTERM);
  std::promise<void> stop_requested;
  signals.async_wait([&stop_requested](const boost::system::error_code& error, int) {
    if (!error) stop_requested.set_value();
  });
  std::thread signal_thread([&signal_io] { signal_io.run(); });
  auto end_signals = [&] {
    signals.cancel();
    signal_thread.join();
  };

  auto app = std::make_shared<platform::app::SimulatedHost>();
  desktop::SetupOptions options;
  options.features = desktop_app::program_features();
  options.app = app;
  options.host = *bind_host;
  options.port = p;
  auto shell = desktop::setup_application(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    end_signals();
    return 1;
  }
  const std::string token = (*shell)->managed().server_endpoint->auth_token;
  auto ui = ui_host::UiHost::start(**shell, token, ui_port.value_or(0));
  if (!ui) {
    std::fprintf(stderr, "could not listen for the web UI: %s\n", ui.error().c_str());
    shell->reset();
    end_signals();
    return 1;
  }
  app->set_listener([host = ui->get()](std::string_view event, const nlohmann::json& payload) { host->emit(event, payload); });

  nlohmann::ordered_json line;
  line["P"] = p;
  line["Q"] = (*ui)->port();
  line["token"] = token;
  std::cout << support::dump_compact(line) << std::endl;

  stop_requested.get_future().wait();
  (*shell)->handle_run_event(desktop::RunEvent::exit_requested);
  (*shell)->handle_run_event(desktop::RunEvent::exit);
  // Calls under way finish; then the shell ends (server, features, threads), then the UI side.
  (*ui)->stop();
  app->set_listener({});
  shell->reset();
  ui->reset();
  end_signals();
  return 0;
}
