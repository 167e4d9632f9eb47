// The window's "orbalune" scheme: whatever address the web view asks for, the file served is
// one of the embedded build (or none), and a path that is read is plain.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/web_assets.h"
#include "platform/window_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  auto path = platform::window_bridge::scheme_path(uri);
  if (!path) return 0;
  if (path->empty() || path->front() != '/' || path->find("..") != std::string::npos || path->find("//") != std::string::npos)
    std::abort();
  const desktop::WebAsset* asset = desktop::find_web_asset(*path);
  if (!asset) return 0;
  bool embedded = false;
  for (const desktop::WebAsset& a : desktop::web_assets()) embedded = embedded || &a == asset;
  if (!embedded) std::abort();
  return 0;
}
