// The process entry of brisquell-desktop: the choice between the headless server and the
// desktop mode, the headless server itself (a pairing window opened at start, a banner with the
// URLs and the PIN, the companion server until Ctrl+C), and the desktop mode's run loop (one
// instance per configuration folder, the shell's set-up, its run events).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/records.h"
#include "server/state.h"
#include "server_net/runtime.h"
#include "support/result.h"

namespace desktop {
class Shell;
}
namespace platform::app {
class Host;
}

namespace desktop_app {

// The headless switch: exactly "-s", "--server" or "--headless".
bool is_headless_switch(std::string_view arg);
// True when any argument (the program path included) is the headless switch.
bool wants_headless(std::span<const std::string_view> args);

// The listening port P from ORBALUNE_PORT: a decimal number 0..65535 (digits with an optional
// leading "+"); 4177 when unset or anything else.
std::uint16_t headless_port(const char* value);

// The bind host from ORBALUNE_HOST: "0.0.0.0" when unset, else the value when it is an IPv4 or
// IPv6 address literal; anything else is an error that says so.
support::Result<std::string> headless_host(const char* value);

// The HTTP listeners' limits from ORBALUNE_HTTP_LIMITS: comma-separated items "name=value",
// the names head (how long a request head may take), body-gap (how long a request body may go
// without a byte), body (how long a whole request body may take) and write (how long an answer
// may go without the peer taking a byte), each in milliseconds from 1 to 3600000, and requests
// (answers on one kept-alive connection, 1 to 100000); an item left out keeps its value.
// Unset: nothing changes. Anything else is an error that says so, and nothing changes.
support::Status headless_http_limits(const char* value, server::RunOptions& options);

// "host:port", or "[host]:port" for an IPv6 host.
std::string socket_address(std::string_view host, std::uint16_t port);

// The banner, line by line, each ending with a newline.
std::string banner(std::string_view host, std::uint16_t port, const server::PairingSession& window);

inline constexpr std::string_view kShutdownText = "\nShutting down Orbalune companion.\n";

// The companion server routine: serves until its plain listener ends; the error is shown to
// people. The plan says where it listens; the options carry the one blocking pool of the program.
using ServerRoutine =
    std::function<boost::asio::awaitable<support::Status>(server::PairingAdmin, server::PortPlan, server::RunOptions)>;

struct HeadlessOptions {
  server::FeatureList features;
  ServerRoutine run_server;
  std::ostream* out = nullptr;  // banner and shutdown line; standard output when null
};

// The composition root: every feature of the program, in the order the server starts them.
server::FeatureList program_features();

// The features and the server routine of this build.
HeadlessOptions default_headless_options();

// The body of the headless server thread: reads the environment, builds the shared state,
// opens the pairing window, prints the banner, starts the server on a multi-threaded runtime
// and waits for Ctrl+C (SIGINT) or SIGTERM, then prints the shutdown line and drops the runtime. An error means
// the mode could not start (bad ORBALUNE_HOST, no transport identity, a worker that could not
// start); its line has been written to standard error.
support::Status run_headless_server(const HeadlessOptions& options);

// The desktop mode, until its window exists: the shell on a window framework without a window.
struct DesktopOptions {
  server::FeatureList features;
  // The window framework; the simulated one when null.
  std::shared_ptr<platform::app::Host> app;
  // Where the companion server listens; ORBALUNE_PORT and ORBALUNE_HOST when unset.
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  // One instance per configuration folder: a later launch hands `args` (this launch's
  // arguments) to the running instance, which brings its window forward, and ends with 0.
  bool single_instance = true;
  std::vector<std::string> args;
  // On the main thread once set-up is done; an error ends the mode (exit events and all) with
  // status 1.
  std::function<support::Status(desktop::Shell&)> on_ready;
  // On the main thread after the exit events, before the shell ends.
  std::function<void()> on_exit;
};

// Where the desktop mode's companion server listens, and its connection limits.
struct DesktopListen {
  std::string host;
  std::uint16_t port = 0;
  server::RunOptions run_options;
};
// The options' host and port, else ORBALUNE_HOST and ORBALUNE_PORT, with ORBALUNE_HTTP_LIMITS
// (a bad one is logged and the defaults kept). A bad ORBALUNE_HOST is the error.
support::Result<DesktopListen> desktop_listen(const DesktopOptions& options);

// The features of this build, the simulated window framework and one instance per folder.
DesktopOptions default_desktop_options(std::vector<std::string> args);

// Runs the desktop mode on the calling thread (the main thread) and returns the exit status:
// claims the single instance (or hands over to the running one and returns 0), runs the
// shell's set-up, which starts the companion server in the background, then serves second
// launches until SIGINT or SIGTERM, runs the exit events and ends the shell: 0. A mode that
// could not start (bad ORBALUNE_HOST, no transport identity, the instance folder unusable)
// writes why on standard error and returns 1.
int run_desktop(DesktopOptions options);

// The desktop mode with its window (builds with WebKitGTK only): the shell on the GTK window
// framework, one instance per session bus; the page is the embedded web build. Returns the exit
// status; a restart starts the program again in place.
int run_desktop_window(DesktopOptions options);

// main: the headless mode when the switch is given, else the desktop mode: with its window where
// this build has one, unless ORBALUNE_APP_HOST is "simulated" (the mode without a window, on the
// simulated framework). Returns the exit status.
int run(int argc, char** argv);

}  // namespace desktop_app
