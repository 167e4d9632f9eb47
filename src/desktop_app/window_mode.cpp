// The desktop mode with its window: the shell on the GTK window framework
// (platform/gtk_app.h). The window's page is the embedded web build; its bridge calls reach the
// shell's commands; a second launch and the exit events reach the shell's handlers.
#include <unistd.h>

#include <cstdlib>

#include "desktop/desktop.h"
#include "desktop/web_assets.h"
#include "desktop_app/desktop_app.h"
#include "platform/gtk_app.h"
#include "support/json.h"
#include "support/log.h"

namespace desktop_app {
namespace {

constexpr std::string_view kTag = "[brisquell] ";

}  // namespace

int run_desktop_window(DesktopOptions options) {
  auto listen = desktop_listen(options);
  if (!listen) {
    support::log_line(kTag, listen.error());
    return 1;
  }
  const std::string& host = listen->host;
  const std::uint16_t port = listen->port;
  server::RunOptions& run_options = listen->run_options;

  std::unique_ptr<desktop::Shell> shell;
  platform::gtk_app::Options window;
  window.find_file = [](std::string_view path) -> std::optional<platform::gtk_app::WebFile> {
    const desktop::WebAsset* asset = desktop::find_web_asset(path);
    if (!asset) return std::nullopt;
    return platform::gtk_app::WebFile{
        std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()),
        desktop::web_content_type(asset->path)};
  };
  window.content_security_policy = std::string(desktop::kContentSecurityPolicy);
  window.setup = [&](std::shared_ptr<platform::app::Host> app) -> support::Status {
    desktop::SetupOptions setup;
    setup.features = std::move(options.features);
    setup.app = std::move(app);
    setup.host = host;
    setup.port = port;
    setup.run_options = std::move(run_options);
    auto built = desktop::setup_application(std::move(setup));
    if (!built) return support::fail(built.error());
    shell = std::move(*built);
    support::log_line(kTag, "desktop mode; the companion server starts on http://" + socket_address(host, port));
    return {};
  };
  window.invoke = [&shell](const std::string& cmd, const nlohmann::json& args, platform::gtk_app::Reply reply) {
    return shell && shell->invoke(cmd, args, [reply = std::move(reply)](support::Result<nlohmann::ordered_json> answer) {
      if (answer)
        reply(support::dump_compact(*answer));
      else
        reply(support::fail(answer.error()));
    });
  };
  window.second_launch = [&shell] {
    if (shell) shell->handle_second_instance({}, {});
  };
  window.exit_event = [&shell](bool requested) {
    if (shell) shell->handle_run_event(requested ? desktop::RunEvent::exit_requested : desktop::RunEvent::exit);
  };
#ifndef NDEBUG
  window.developer = true;
#endif
  const platform::gtk_app::Outcome outcome = platform::gtk_app::run(std::move(window));
  if (options.on_exit) options.on_exit();
  shell.reset();
  if (outcome.restart) {
    std::vector<char*> argv;
    for (auto& a : options.args) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(const_cast<char*>("brisquell-desktop"));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    support::log_line(kTag, "could not start Orbalune again; start it by hand");
    return 1;
  }
  return outcome.status;
}

}  // namespace desktop_app
