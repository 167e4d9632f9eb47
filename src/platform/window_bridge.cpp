#include "platform/window_bridge.h"

#include "support/json.h"

namespace platform::window_bridge {

support::Result<BridgeCall> read_bridge_message(std::string_view text) {
  auto parsed = support::parse_json_strict(text);
  if (!parsed) return support::fail("the bridge message is not JSON: " + parsed.error());
  if (!parsed->is_object()) return support::fail("the bridge message must be a JSON object");
  BridgeCall call;
  bool has_cmd = false;
  call.args = nlohmann::json::object();
  for (const auto& [key, value] : parsed->items()) {
    if (key == "cmd") {
      if (!value.is_string()) return support::fail("field \"cmd\" must be a string");
      call.cmd = value.get<std::string>();
      has_cmd = true;
    } else if (key == "args") {
      if (value.is_null()) continue;
      if (!value.is_object()) return support::fail("field \"args\" must be an object");
      call.args = value;
    } else {
      return support::fail("unknown field \"" + key + "\"");
    }
  }
  if (!has_cmd) return support::fail("field \"cmd\" is missing");
  return call;
}

std::optional<std::string> scheme_path(std::string_view uri) {
  const std::string prefix = std::string(kScheme) + "://" + std::string(kHost);
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;  // a port, a user or a longer host name
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string_view segments = rest.substr(1);
  std::size_t start = 0;
  while (start <= segments.size() && !segments.empty()) {
    const std::size_t slash = segments.find('/', start);
    const std::string_view segment = segments.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (unsigned char c : rest)
    if (c < 0x21 || c == 0x7F || c == '%' || c == '\\' || c >= 0x80) return std::nullopt;
  return std::string(rest);
}

bool allowed_navigation(std::string_view uri) { return scheme_path(uri).has_value(); }

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__orbaluneEmit && window.__orbaluneEmit(" + support::dump_compact(nlohmann::json(std::string(event))) + "," +
         support::dump_compact(payload) + ");";
}

}  // namespace platform::window_bridge
