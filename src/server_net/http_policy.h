// The companion's browser-access policy and the small request readers every route shares:
// the token of a request, the "JSON content type", the host a client used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server_net/http_message.h"
#include "support/result.h"

namespace server {

// Scheme of the desktop's own embedded web view. Its pages load from "<scheme>://localhost",
// "http://<scheme>.localhost" or "https://<scheme>.localhost"; those origins pass the policy
// from a loopback peer.
inline constexpr std::string_view kEmbeddedWebViewScheme = "orbalune";

// Request body limits.
inline constexpr std::size_t kGeneralBodyLimit = 2'097'152;
inline constexpr std::size_t kTrackpadInputBodyLimit = 16'384;

// True when every byte is 0x20..0x7E or a tab (what counts as a readable header value here).
bool visible_ascii(std::string_view value);

// IPv4 127.0.0.0/8 or exactly ::1; an IPv4-mapped address is not loopback; no peer is not.
bool is_loopback_peer(const std::optional<PeerAddress>& peer);

// True when a request with these headers, this absolute-form authority (if any) and this
// peer may pass to a route behind the policy. Refuses what a web page in a browser could
// have sent to this server under a public address or a foreign name.
bool allowed_browser_request(const HttpHeaders& headers, std::optional<std::string_view> authority,
                             bool peer_loopback);

// The host and port under which a client reached the server: the trimmed Host header when it
// is readable and not blank, else `fallback_host()` (the desktop's LAN address); the default
// port is appended when the host carries no valid port of its own.
std::string request_host(const HttpHeaders& headers, std::uint16_t default_port,
                         const std::function<std::string()>& fallback_host);

// The plain HTTP port belonging to a discovery socket address ("0.0.0.0:4179" -> 4177):
// its port minus 2, 0 below 2, 4177 when the text is no socket address.
std::uint16_t companion_http_port(std::string_view socket_address);

// "JSON content type": a content-type header whose media type is application/json or
// application/<anything>+json, parameters allowed, case ignored.
bool is_json_content_type(const HttpHeaders& headers);

// The token of an "authorization" header: the value must be readable (visible_ascii), begin
// with exactly "Bearer " and carry something after it; "Bearer " followed by nothing is no
// token.
std::optional<std::string> bearer_token(const HttpHeaders& headers);

// The token query record of the token-reading routes: `token=...` of an
// application/x-www-form-urlencoded query. A query naming `token` twice cannot be read.
struct WsAuth {
  std::optional<std::string> token;
};
support::Result<WsAuth> parse_ws_auth(std::optional<std::string_view> query);

// Token of the WebSocket and trackpad routes: the query token when present (even empty),
// else the bearer token.
std::optional<std::string> query_then_bearer_token(const HttpRequest& request);
// Token of the asset routes: the bearer token when present, else the query token.
std::optional<std::string> bearer_then_query_token(const HttpRequest& request);

// Percent-decoding of one path segment; nullopt when the result is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

}  // namespace server
