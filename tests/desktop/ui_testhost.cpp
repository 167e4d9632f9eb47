// orbalune-ui-testhost: the desktop shell without a window, for the web UI's tests and those of
// the computer links. It runs the real set-up with the simulated window framework, then serves
// the window's page, its commands and its events on 127.0.0.1:Q (tests/desktop/ui_host.h).
// Its one line on standard output is {"P":...,"Q":...,"token":...}. SIGINT or SIGTERM runs the
// exit events and ends it with status 0. With ORBALUNE_SIM_CONTROL set, it serves the simulated
// Mac's control socket there while it runs (platform/sim_control.h).
//
// orbalune-ui-testhost [--port P] [--ui-port Q] [--print-commands]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop.h"
#include "desktop/ui_host.h"
#include "desktop_app/desktop_app.h"
#include "platform/app.h"
#include "platform/sim_control.h"
#include "support/json.h"

namespace {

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

  // Black-box tests drive the simulated Mac through ORBALUNE_SIM_CONTROL while the host runs.
  auto sim_control = platform::start_sim_control_from_env();
  if (!sim_control) return usage(sim_control.error());

  // The desktop mode's own run loop, with the simulated window framework, without the
  // single-instance check (tests run several hosts side by side), and with the web side started
  // once set-up is done.
  auto app = std::make_shared<platform::app::SimulatedHost>();
  std::unique_ptr<ui_host::UiHost> ui;
  desktop_app::DesktopOptions options;
  options.features = desktop_app::program_features();
  options.app = app;
  options.port = p;
  options.host = *bind_host;
  options.single_instance = false;
  options.on_ready = [&](desktop::Shell& shell) -> support::Status {
    const std::string token = shell.managed().server_endpoint->auth_token;
    auto started = ui_host::UiHost::start(shell, token, ui_port.value_or(0));
    if (!started) return support::fail("could not listen for the web UI: " + started.error());
    ui = std::move(*started);
    app->set_listener([host = ui.get()](std::string_view event, const nlohmann::json& payload) { host->emit(event, payload); });
    nlohmann::ordered_json line;
    line["P"] = p;
    line["Q"] = ui->port();
    line["token"] = token;
    std::cout << support::dump_compact(line) << std::endl;
    return {};
  };
  // Calls under way finish before the shell ends; the web side goes after it.
  options.on_exit = [&] {
    if (ui) ui->stop();
    app->set_listener({});
  };
  const int status = desktop_app::run_desktop(std::move(options));
  ui.reset();
  return status;
}
