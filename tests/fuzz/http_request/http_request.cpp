// A request head from outside (request line and header fields) through the companion's
// readers: the target split, the route decision with the browser-access policy and the token
// query, the Host parsing of the policy, the request host and the path parameters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server_net/http_policy.h"
#include "server_net/http_url.h"
#include "server_net/router.h"
#include "server_net/runtime.h"

namespace {

const server::Router& router() {
  static const server::Router r = [] {
    auto ok = server::sync_handler([](server::HttpRequest&) { return server::HttpResponse::bare(204); });
    server::BaseRoutes routes;
    routes.service_descriptor = routes.connection_endpoints = routes.pair = routes.confirm_pairing = routes.device_status =
        routes.trackpad_input = routes.asset = routes.blackberry_asset = routes.web_placeholder = ok;
    return server::base_router(routes);
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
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
