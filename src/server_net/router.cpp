#include "server_net/router.h"

#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <set>

#include "server_net/http_policy.h"
#include "support/json.h"
#include "support/log.h"

namespace server {
namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      if (path[i].empty()) return false;
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

// Whether a comma-separated header value holds `token` (ASCII case ignored).
bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<HttpResponse> websocket_refusal(const HttpRequest& req) {
  auto connection = req.headers.get("connection");
  if (!connection || !header_has_token(*connection, "upgrade"))
    return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  auto upgrade = req.headers.get("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return HttpResponse::text(400, "`Upgrade` header did not include 'websocket'");
  auto version = req.headers.get("sec-websocket-version");
  if (!version || *version != "13") {
    auto r = HttpResponse::text(426, "`Sec-WebSocket-Version` header did not include '13'");
    r.headers.set("sec-websocket-version", "13");
    return r;
  }
  auto key = req.headers.get("sec-websocket-key");
  if (!key || key->empty() || key->size() > 24) return HttpResponse::text(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(const HttpRequest& req) {
  auto v = req.headers.get("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

std::size_t header_count(const HttpHeaders& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& f : headers.fields()) n += iequals(f.first, name) ? 1 : 0;
  return n;
}

bool policy_allows(const HttpRequest& req) {
  return allowed_browser_request(req.headers, req.authority, is_loopback_peer(req.peer));
}

}  // namespace

HttpHandler sync_handler(std::function<HttpResponse(HttpRequest&)> f) {
  return [f = std::move(f)](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> { co_return f(req); };
}

Router& Router::add(Route route) {
  Entry e;
  e.segments = split_path(route.pattern);
  e.route = std::move(route);
  entries_.push_back(std::move(e));
  return *this;
}

Router& Router::restrict_browser_access() {
  for (auto& e : entries_) e.restricted = !e.route.outside_browser_policy;
  fallback_restricted_ = true;
  return *this;
}

Router& Router::other_methods_not_found() {
  other_methods_not_found_ = true;
  return *this;
}

void split_target(HttpRequest& request) {
  std::string_view t = request.target;
  request.authority.reset();
  if (!t.starts_with("/")) {
    size_t scheme_end = t.find("://");
    if (scheme_end != std::string_view::npos && scheme_end > 0) {
      std::string_view rest = t.substr(scheme_end + 3);
      size_t end = rest.find_first_of("/?#");
      request.authority = std::string(rest.substr(0, end));
      t = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
      if (t.starts_with("?") || t.starts_with("#")) {
        // "http://host?x": the path is "/".
        std::string fixed = "/" + std::string(t);
        size_t hash = fixed.find('#');
        if (hash != std::string::npos) fixed.resize(hash);
        size_t q = fixed.find('?');
        request.path = fixed.substr(0, q);
        if (q != std::string::npos) request.query = fixed.substr(q + 1);
        else request.query.reset();
        return;
      }
    }
  }
  size_t hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  size_t q = t.find('?');
  request.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(t.substr(q + 1));
  else request.query.reset();
}

RouteDecision Router::prepare(HttpRequest& req) const {
  RouteDecision d;
  auto refuse = [&d](HttpResponse r) {
    d.refusal = std::move(r);
    d.route = nullptr;
    return d;
  };

  // One request, one host: a request naming it twice is refused before anything reads it.
  if (header_count(req.headers, "host") > 1) return refuse(HttpResponse::bare(400));

  auto path = split_path(req.path);
  const Entry* same_path = nullptr;
  const Entry* found = nullptr;
  std::string allow;
  for (const auto& e : entries_) {
    if (!matches(e.segments, path)) continue;
    if (!same_path) same_path = &e;
    if (e.route.method == req.method) {
      found = &e;
      break;
    }
    if (allow.find(e.route.method) == std::string::npos) allow += (allow.empty() ? "" : ",") + e.route.method;
  }
  if (!found) {
    bool restricted = same_path ? same_path->restricted : fallback_restricted_;
    if (restricted && !policy_allows(req)) return refuse(HttpResponse::bare(403));
    if (!same_path || other_methods_not_found_) return refuse(HttpResponse::bare(404));
    auto r = HttpResponse::bare(405);
    r.headers.set("allow", allow);
    return refuse(std::move(r));
  }
  if (found->restricted && !policy_allows(req)) return refuse(HttpResponse::bare(403));

  const Route& route = found->route;
  req.params.clear();
  for (size_t i = 0; i < found->segments.size(); ++i) {
    if (!is_param(found->segments[i])) continue;
    auto decoded = percent_decode_segment(path[i]);
    if (!decoded) return refuse(HttpResponse::text(400, "Invalid URL: cannot parse the path parameter as UTF-8"));
    const auto& name = found->segments[i];
    req.params.emplace(name.substr(1, name.size() - 2), std::move(*decoded));
  }
  req.query_token.reset();
  if (route.reads_token_query) {
    auto auth = parse_ws_auth(req.query);
    if (!auth) return refuse(HttpResponse::text(400, auth.error()));
    req.query_token = std::move(auth->token);
  }
  if (route.websocket) {
    if (auto r = websocket_refusal(req)) return refuse(std::move(*r));
  }
  if (route.json_body && !is_json_content_type(req.headers))
    return refuse(HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));

  d.body_limit = route.body_limit.value_or(kGeneralBodyLimit);
  if (auto n = content_length(req); n && *n > d.body_limit)
    return refuse(HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"));
  d.route = &route;
  return d;
}

boost::asio::awaitable<HttpResponse> Router::finish(const Route& route, HttpRequest& req) const {
  req.json.reset();
  if (route.json_body) {
    auto parsed = support::parse_json(req.body);
    if (!parsed) co_return json_syntax_refusal(parsed.error());
    req.json = std::move(*parsed);
  }
  if (!route.body_limit) req.body.clear();
  co_return co_await route.handler(req);
}

boost::asio::awaitable<HttpResponse> Router::dispatch(HttpRequest& req) const {
  split_target(req);
  auto d = prepare(req);
  if (!d.route) co_return std::move(*d.refusal);
  if (req.body.size() > d.body_limit)
    co_return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  co_return co_await finish(*d.route, req);
}

HttpResponse json_syntax_refusal(std::string_view reason) {
  return HttpResponse::text(400, "Failed to parse the request body as JSON: " + std::string(reason));
}

HttpResponse json_shape_refusal(std::string_view reason) {
  return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

std::vector<std::string> duplicate_top_level_keys(std::string_view text) {
  std::vector<std::string> dups;
  std::set<std::string> seen;
  auto cb = [&](int d, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && d == 1) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) dups.push_back(key);
    }
    return true;
  };
  try {
    auto parsed = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    (void)parsed;
  } catch (...) {
  }
  return dups;
}

}  // namespace server
