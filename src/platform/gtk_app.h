// The desktop window on Linux: a GtkApplication ("com.orbalune.desktop") with one window "main"
// whose content is a WebKitGTK web view of the embedded web UI, served from the secure scheme
// "orbalune" (platform/window_bridge.h). This is the GTK form of the "app" facility (app.h):
//   - the first "activate" creates window "main" (title "Orbalune", 1180×820, at least 900×640)
//     and its web view, runs the set-up hook on the main thread, then loads
//     "orbalune://localhost/index.html";
//   - a later "activate" (a second launch, handed over on the session bus) runs `second_launch`;
//     without a session bus GLib runs non-unique, and one line says so;
//   - closing the window, SIGINT, SIGTERM and quitting run the exit events; a restart quits and
//     leaves the restart to the caller (execv of /proc/self/exe);
//   - the page posts {cmd,args} JSON text to the script message handler "orbalune"; `invoke`
//     runs on a worker thread and the reply is the answer's JSON text or the error text;
//   - window events go to the page as window.__orbaluneEmit(name, payload);
//   - navigation stays on orbalune://localhost/, new windows are refused; without
//     `developer`, no context menu and no developer extras.
// Window calls are journaled as the simulated host journals them ("app.window_unminimize",
// "app.window_show", "app.window_focus" with {"label"}, "app.emit", "app.restart").
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "support/result.h"

namespace platform::gtk_app {

inline constexpr std::string_view kApplicationId = "com.orbalune.desktop";
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Orbalune/0.1.19";
// Run at document start: the page sees the macOS edition it is.
inline constexpr std::string_view kPlatformScript =
    "Object.defineProperty(Navigator.prototype,'platform',{get:function(){return 'MacIntel';},configurable:true});";

struct WebFile {
  std::string_view bytes;
  std::string_view content_type;
};

// The answer of one call: its value as JSON text, or the error sentence.
using Reply = std::function<void(support::Result<std::string>)>;

struct Options {
  // The embedded web build: the file for a request path ("/index.html"), or none.
  std::function<std::optional<WebFile>(std::string_view path)> find_file;
  // Sent with every page of the scheme.
  std::string content_security_policy;
  // On the main thread, once, after window "main" exists and before the page loads. An error
  // ends the application with status 1.
  std::function<support::Status(std::shared_ptr<app::Host>)> setup;
  // A bridge call, on a worker thread: false for a command that does not exist; otherwise
  // `reply` is called once, from any thread (or never, for a restart).
  std::function<bool(const std::string& cmd, const nlohmann::json& args, Reply reply)> invoke;
  // On the main thread: a later launch, and the exit events (true: exit requested; false: exit).
  std::function<void()> second_launch;
  std::function<void(bool requested)> exit_event;
  bool developer = false;
};

struct Outcome {
  int status = 0;
  bool restart = false;  // the caller ends what it runs, then starts the program again
};

// Runs the application on the calling (main) thread until it quits. Without a display:
// "failed to build Orbalune desktop app: <reason>" on standard error and status 1.
Outcome run(Options options);

}  // namespace platform::gtk_app
