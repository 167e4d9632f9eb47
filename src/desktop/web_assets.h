// The web UI's build, embedded at build time from a folder (ORBALUNE_WEB_DIST, by default the
// placeholder page under web/placeholder): the window and the test host serve the same bytes.
#pragma once

#include <span>
#include <string_view>

namespace desktop {

struct WebAsset {
  std::string_view path;  // from the folder, with a leading "/": "/index.html"
  std::span<const unsigned char> bytes;
};

// Every embedded file, ordered by path.
std::span<const WebAsset> web_assets();

// The file served for a request path: "/" is "/index.html"; none for anything else.
const WebAsset* find_web_asset(std::string_view path);

// The content type of a path by its extension ("text/html; charset=utf-8", "text/javascript;
// charset=utf-8", "text/css; charset=utf-8", "image/svg+xml", "image/png", ...);
// "application/octet-stream" for an unknown one.
std::string_view web_content_type(std::string_view path);

}  // namespace desktop
