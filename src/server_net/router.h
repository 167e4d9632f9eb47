// The companion's route table: method and path patterns mapped to handlers, the refusals the
// server gives before a handler runs, and the browser-access policy as a layer over routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server_net/http_message.h"

namespace server {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

// Wraps a handler that does not wait.
HttpHandler sync_handler(std::function<HttpResponse(HttpRequest&)> f);

struct Route {
  std::string method{};   // "GET", "POST"
  std::string pattern{};  // "/assets/{asset_id}": literal segments and one-segment parameters
  HttpHandler handler{};
  // Body limit of a route that reads its body; nullopt for routes that read none (a body sent
  // to them anyway is drained up to the general limit and ignored).
  std::optional<std::size_t> body_limit{};
  // The body must come with a JSON content type (else 415) and be JSON (else 400); the
  // handler finds it parsed in HttpRequest::json and answers 422 for a wrong shape.
  bool json_body = false;
  // The route reads the `token` query parameter (HttpRequest::query_token); a query naming it
  // twice is refused with 400 before anything else.
  bool reads_token_query = false;
  // The route answers a WebSocket upgrade; a request that is not one is refused before the
  // handler runs.
  bool websocket = false;
  // restrict_browser_access leaves this route out of the browser-access policy.
  bool outside_browser_policy = false;
};

// What the router decided from a request's head (line and headers, no body yet).
struct RouteDecision {
  const Route* route = nullptr;          // null when refused
  std::optional<HttpResponse> refusal;   // set when refused
  std::size_t body_limit = 0;            // bytes of body the server may read for this request
};

class Router {
 public:
  Router& add(Route route);
  // Puts every route added so far behind the browser-access policy, together with the
  // answers for paths no route serves (404) and methods a path does not take (405); routes
  // marked outside_browser_policy stay outside.
  Router& restrict_browser_access();
  // Answers a method that a served path does not take as a path no route serves: 404, with no
  // Allow header (for a server that names nothing beyond what it serves).
  Router& other_methods_not_found();

  // Server side, in order: decide from the head, read at most body_limit bytes of body (the
  // server answers 413 itself when there is more), then finish.
  RouteDecision prepare(HttpRequest& head) const;
  boost::asio::awaitable<HttpResponse> finish(const Route& route, HttpRequest& request) const;

  // All of it on a request whose body is already there (tests and in-process callers).
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& request) const;

 private:
  struct Entry {
    Route route;
    std::vector<std::string> segments;
    bool restricted = false;
  };
  std::vector<Entry> entries_;
  bool fallback_restricted_ = false;
  bool other_methods_not_found_ = false;
};

// Splits an origin-form or absolute-form target into path, query and authority.
void split_target(HttpRequest& request);

// The refusals of JSON bodies, shared by every JSON route.
HttpResponse json_syntax_refusal(std::string_view reason);
HttpResponse json_shape_refusal(std::string_view reason);

// Keys that appear more than once at the top level of a JSON object text (what a typed
// reader of that object refuses as a duplicate field).
std::vector<std::string> duplicate_top_level_keys(std::string_view json_text);

}  // namespace server
