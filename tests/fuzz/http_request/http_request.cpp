// A request head from outside (request line and header fields) through the companion's
// readers: the target split, the route decision with the browser-access policy and the token
// query, the Host parsing of the policy, the request host and the path parameters. The route
// table is the TLS listener's as the runtime builds it from the program's route features; no
// handler runs. The same bytes as a wire head also go through the masking of header control
// bytes.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "discovery/discovery.h"
#include "pairing/pairing.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/http_policy.h"
#include "server_net/http_url.h"
#include "server_net/router.h"
#include "server_net/ws_session.h"
#include "server_routes/server_routes.h"

namespace {

// The state bundle reads the configuration folder: give it an empty one of its own, under
// TMPDIR when set.
std::filesystem::path use_private_config_dir() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "orbalune-fuzz-http-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) std::abort();
  ::setenv("ORBALUNE_CONFIG_DIR", pattern.c_str(), 1);
  return pattern;
}

const server::Router& router() {
  static const server::Router r = [] {
    const auto dir = use_private_config_dir();
    server::RunContext ctx;
    ctx.state = server::make_bare_state(std::string(64, 'd'));
    server::Router table;
    for (const auto& feature : {server::pairing_feature(server::PairingNetwork{}), server::endpoint_routes_feature(),
                                server::companion_pages_feature()})
      feature->add_routes(table, server::Listener::tls, ctx);
    table.restrict_browser_access();
    table.add(server::ws_route(ctx, true, std::make_shared<server::SessionServices>()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // no handler runs, so nothing reads it again
    return table;
  }();
  return r;
}

// Masking the header lines of a wire head leaves no control byte in them but tab and the
// CR LF that ends a line, and leaves the request line and every other byte as they came.
void check_masked_head(std::string_view in) {
  std::string masked(in);
  server::mask_header_control_bytes(masked);
  if (masked.size() != in.size()) std::abort();
  const size_t fields = in.find("\r\n");
  for (size_t i = 0; i < in.size(); ++i) {
    const auto was = static_cast<unsigned char>(in[i]);
    const auto now = static_cast<unsigned char>(masked[i]);
    const bool control = (was < 0x20 && was != '\t') || was == 0x7F;
    if (fields == std::string_view::npos || i < fields + 2 || !control) {
      if (now != was) std::abort();
    } else if (now != 0x80) {
      const bool line_end = (was == '\r' && i + 1 < in.size() && in[i + 1] == '\n') ||
                            (was == '\n' && in[i - 1] == '\r' && masked[i - 1] == '\r');
      if (!line_end || now != was) std::abort();
    }
  }
  (void)server::request_head_end(masked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_masked_head(in);
  server::HttpRequest req;
  size_t line_end = in.find('\n');
  std::string_view line = in.substr(0, line_end);
  size_t sp1 = line.find(' ');
  req.method = std::string(line.substr(0, sp1));
  if (sp1 != std::string_view::npos) {
    std::string_view rest = line.substr(sp1 + 1);
    req.target = std::string(rest.substr(0, rest.find(' ')));
  }
  std::string_view headers = line_end == std::string_view::npos ? std::string_view{} : in.substr(line_end + 1);
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    std::string_view field = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.add(std::string(field.substr(0, colon)), std::string(value));
  }
  if (size % 2) req.peer = server::PeerAddress{"127.0.0.1", 50000};

  server::split_target(req);
  auto decision = router().prepare(req);
  if (decision.route == nullptr && !decision.refusal) std::abort();  // a decision is always one or the other

  const bool allowed = server::allowed_browser_request(req.headers, req.authority, server::is_loopback_peer(req.peer));
  if (allowed) {
    // What the policy let pass has a host a browser could parse.
    auto host = req.authority ? std::optional<std::string_view>(*req.authority) : req.headers.get("host");
    if (!host || !server::url::parse_http(*host)) std::abort();
  }
  if (auto host = req.headers.get("host")) (void)server::url::parse_http(*host);
  (void)server::request_host(req.headers, 4177, [] { return std::string("10.0.0.2"); });
  (void)server::parse_ws_auth(req.query);
  (void)server::percent_decode_segment(req.path);
  (void)server::bearer_token(req.headers);
  (void)server::is_json_content_type(req.headers);
  (void)server::companion_http_port(in.substr(0, 64));
  return 0;
}
