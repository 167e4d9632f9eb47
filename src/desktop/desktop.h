// The desktop shell: the set-up of the desktop mode, the managed values its commands read, the
// 62 named commands through which the web UI reaches the application, and the window's run
// events. A host (the window's web view, or the test host) builds one Shell with
// setup_application, hands it every command call with invoke and its run events, and drops it
// when the application ends: that stops the companion server, every feature and every thread
// the shell started.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/args.h"
#include "desktop/update.h"
#include "server/state.h"
#include "server_net/runtime.h"
#include "support/result.h"

namespace platform::app {
class Host;  // platform/app.h
}
namespace computer_capture {
class ComputerCapture;
}
namespace computer_control {
class ComputerConnections;
class ComputerLinkStore;
class ComputerLayoutStore;
}  // namespace computer_control

namespace desktop {

// The application's own version, which the update check compares.
inline constexpr std::string_view kVersion = "0.1.19";

// The content security policy of the web UI (its window and the test host serve it).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: "
    "https:; font-src 'self' data:; connect-src 'self' ipc: http: https: ws: wss:; object-src 'none'; base-uri "
    "'none'; frame-src 'none'; form-action 'none'";

// How the web UI reaches the local companion server.
struct ServerEndpoint {
  std::string base_url;  // "http://127.0.0.1:P"
  std::string ws_url;    // "ws://127.0.0.1:P/ws"
  std::string desktop_name;
  std::string auth_token;  // the desktop token
  std::vector<std::string> lan_addresses;
};

// {"baseUrl","wsUrl","desktopName","authToken","lanAddresses"} in this order.
nlohmann::ordered_json to_json(const ServerEndpoint& endpoint);

// The long-lived values the commands read, in the order set-up adds them.
struct ManagedValues {
  std::optional<ServerEndpoint> server_endpoint;
  std::optional<server::PairingAdmin> pairing_admin;
  std::shared_ptr<computer_capture::ComputerCapture> computer_capture;
  std::shared_ptr<computer_control::ComputerConnections> computer_connections;
  std::shared_ptr<computer_control::ComputerLinkStore> computer_link_store;
  std::shared_ptr<computer_control::ComputerLayoutStore> computer_layout_store;
  std::optional<server::CompanionRuntime> companion_runtime;
};

// ---- Commands -----------------------------------------------------------------------------

enum class Mode {
  immediate,   // answers inside invoke
  background,  // answers from a task of the shell's runtime
};

struct CommandInfo {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  // An immediate command that answers at once without waiting on files, tools, helpers or
  // locks held long: a host may call it on its I/O thread.
  bool quick = false;
};

// The 62 commands in table order.
std::vector<CommandInfo> command_list();
// [{"name","mode":"I"|"B","args":[{"key","type","optional"}]}], what --print-commands prints.
nlohmann::ordered_json command_list_json();

// A command's answer: one JSON value (null when there is nothing to return) or one error text.
using Answer = std::function<void(support::Result<nlohmann::ordered_json>)>;

// ---- Set-up -------------------------------------------------------------------------------

// The pause of start_companion_services between its checks, and how many checks it makes.
struct ServiceWait {
  int rounds = 100;
  std::chrono::milliseconds pause{50};
};

struct SetupOptions {
  // The program's features in start order (the headless mode's list).
  server::FeatureList features;
  // The window framework; required.
  std::shared_ptr<platform::app::Host> app;
  // Where the companion server listens: ORBALUNE_HOST and ORBALUNE_PORT as the entry reads them.
  std::string host = "0.0.0.0";
  std::uint16_t port = 4177;
  ServiceWait service_wait;
  // How long request_screen_capture_access waits for the main thread.
  std::chrono::milliseconds screen_capture_limit = std::chrono::seconds(120);
  // The product site and the update check's settings.
  desktop_update::Settings update = desktop_update::Settings::from_environment();
  // This desktop's reachable IPv4 addresses, best first; default the system's.
  std::function<std::vector<std::string>()> lan_addresses;
  // Runs "sw_vers -productVersion" (none when it fails); default the program runner.
  std::function<std::optional<std::string>()> product_version;
  // Whether set-up starts the companion server (tests of start_companion_services may leave
  // it to the command).
  bool start_server = true;
  // How the runs of the companion server are set up beyond the ports and the blocking pool.
  server::RunOptions run_options;
};

// The window framework's run events that the shell handles.
enum class RunEvent { exit_requested, exit, reopen };

class Shell {
 public:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Stops the companion server, the background commands, every feature and the shell's
  // threads, in that order.
  ~Shell();

  // Handles one command call: false for a name that is not in the table (nothing runs);
  // otherwise `answer` is called exactly once, before invoke returns for an immediate command,
  // later from the shell's runtime for a background one (restart_app never answers). Hosts
  // call it off their UI or I/O thread (some immediate commands block up to 2 s), except for
  // the commands command_list() marks quick.
  bool invoke(std::string_view name, const nlohmann::json& args, Answer answer);

  // Exit requested and exit: computer input capture and every virtual display session stop;
  // nothing delays the exit. Reopen: window "main" is unminimized, shown and
  // focused, each step regardless of the others.
  void handle_run_event(RunEvent event);
  // A second launch hands over: the reopen steps; its arguments are not used.
  void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd);

  const ManagedValues& managed() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The set-up hook of the desktop mode: builds the program's state and features from
// `options.features` (as the headless mode does), the managed values, and starts the
// companion server in the background without waiting for it. The error is why the program
// could not start (no transport identity, a feature that could not attach).
support::Result<std::unique_ptr<Shell>> setup_application(SetupOptions options);

// ---- start_companion_services, apart from the shell ------------------------------------------

// What start_companion_services waits on: the start-up record of the companion server.
struct ServiceStartup {
  std::function<void()> start;                                // start when neither started nor ready
  std::function<bool()> ready;                                // the ready flag
  std::function<std::optional<std::string>()> startup_error;  // the recorded error
};

}  // namespace desktop
