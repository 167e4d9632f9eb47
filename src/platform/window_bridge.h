// What the desktop window's web view hands its host, read without the window toolkit: the
// bridge's messages and the addresses of the "orbalune" scheme. The GTK host (gtk_app.h) uses
// these; they are apart so tests and fuzz targets reach them without a display.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace platform::window_bridge {

// The scheme of the window's own pages, and the one host they load from, so the page's origin
// is exactly "orbalune://localhost".
inline constexpr std::string_view kScheme = "orbalune";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kStartPage = "orbalune://localhost/index.html";

struct BridgeCall {
  std::string cmd;
  nlohmann::json args;  // always an object
};

// One message the page posts: the JSON text {"cmd": text, "args": object} ("args" may be left
// out or null), read strictly (no other key, no key twice, nothing after it).
support::Result<BridgeCall> read_bridge_message(std::string_view text);

// The path an address of the scheme asks for: "orbalune://localhost/<path>" without its query
// or fragment, "/" for none. None for another scheme or host, a user or port, a path that is not
// plain (percent escapes, "..", ".", empty segments, a backslash, control bytes).
std::optional<std::string> scheme_path(std::string_view uri);

// The address the window may show: the scheme's pages only.
bool allowed_navigation(std::string_view uri);

// The script that delivers one window event: window.__orbaluneEmit(<name>, <payload>), both as
// JSON, so no text of the event can end the call.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

}  // namespace platform::window_bridge
