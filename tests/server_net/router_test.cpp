// The router in process: route matching, the policy layer, and the refusals a route's request
// meets before its handler runs, in their fixed order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "server_net/http_policy.h"
#include "server_net/router.h"

namespace {

using server::HttpRequest;
using server::HttpResponse;
using server::Route;
using server::Router;

struct Calls {
  std::atomic<int> json{0}, asset{0}, ws{0}, root{0}, open{0};
  std::string last_asset_id;
  std::optional<std::string> last_token;
};

// A router shaped like the companion's: routes behind the policy, then routes outside it.
Router make_router(Calls& calls) {
  Router r;
  r.add({"GET", "/", server::sync_handler([&calls](HttpRequest&) {
           ++calls.root;
           return HttpResponse::bare(200);
         })});
  r.add({.method = "POST",
         .pattern = "/json",
         .handler = server::sync_handler([&calls](HttpRequest& req) {
           ++calls.json;
           calls.last_token = server::query_then_bearer_token(req);
           if (!server::duplicate_top_level_keys(req.body).empty()) return server::json_shape_refusal("duplicate field");
           if (!req.json->is_object() || !req.json->contains("events")) return server::json_shape_refusal("missing field `events`");
           return HttpResponse::bare(204);
         }),
         .body_limit = server::kTrackpadInputBodyLimit,
         .json_body = true,
         .reads_token_query = true});
  r.add({.method = "GET",
         .pattern = "/assets/{asset_id}",
         .handler = server::sync_handler([&calls](HttpRequest& req) {
           ++calls.asset;
           calls.last_asset_id = req.params.at("asset_id");
           calls.last_token = server::bearer_then_query_token(req);
           return HttpResponse::bare(200);
         }),
         .reads_token_query = true});
  r.restrict_browser_access();
  r.add({.method = "GET",
         .pattern = "/ws",
         .handler = server::sync_handler([&calls](HttpRequest&) {
           ++calls.ws;
           return HttpResponse::bare(204);
         }),
         .reads_token_query = true,
         .websocket = true});
  r.add({"POST", "/open", server::sync_handler([&calls](HttpRequest&) {
           ++calls.open;
           return HttpResponse::bare(204);
         })});
  return r;
}

HttpResponse dispatch(const Router& r, HttpRequest req) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, r.dispatch(req), boost::asio::use_future);
  io.run();
  return f.get();
}

HttpRequest request(std::string method, std::string target, std::string host = "192.168.1.20:4177") {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  if (!host.empty()) req.headers.add("Host", host);
  return req;
}

HttpRequest upgrade(HttpRequest req) {
  req.headers.add("Connection", "keep-alive, Upgrade");
  req.headers.add("Upgrade", "websocket");
  req.headers.add("Sec-WebSocket-Version", "13");
  req.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return req;
}

TEST(Router, UnknownPathsAndMethodsAnswerBehindThePolicy) {
  Calls calls;
  Router r = make_router(calls);
  EXPECT_EQ(dispatch(r, request("GET", "/nope")).status, 404);
  EXPECT_EQ(dispatch(r, request("GET", "/nope", "203.0.113.7")).status, 403);
  auto wrong_method = dispatch(r, request("POST", "/"));
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.headers.get("allow"), "GET");
  EXPECT_TRUE(wrong_method.body.empty());
  EXPECT_EQ(dispatch(r, request("POST", "/", "203.0.113.7")).status, 403);
  EXPECT_EQ(dispatch(r, request("GET", "/pair/")).status, 404) << "no trailing-slash aliasing";
  EXPECT_EQ(dispatch(r, request("GET", "/?x=1")).status, 200);
  EXPECT_EQ(calls.root, 1);
}

TEST(Router, OtherMethodsCanCountAsNotFound) {
  Calls calls;
  Router r = make_router(calls);
  r.other_methods_not_found();
  for (auto [method, target] : {std::pair{"POST", "/"}, {"GET", "/json"}, {"DELETE", "/assets/a"}, {"POST", "/ws"}}) {
    auto answer = dispatch(r, request(method, target));
    EXPECT_EQ(answer.status, 404) << method << " " << target;
    EXPECT_FALSE(answer.headers.get("allow")) << method << " " << target;
  }
  // The browser-access policy still comes first, and served methods are untouched.
  EXPECT_EQ(dispatch(r, request("POST", "/", "203.0.113.7")).status, 403);
  EXPECT_EQ(dispatch(r, request("GET", "/")).status, 200);
  EXPECT_EQ(dispatch(r, request("POST", "/open")).status, 204);
  EXPECT_EQ(calls.root, 1);
  EXPECT_EQ(calls.open, 1);
}

TEST(Router, RoutesAddedAfterThePolicyLayerAreOutsideIt) {
  Calls calls;
  Router r = make_router(calls);
  EXPECT_EQ(dispatch(r, upgrade(request("GET", "/ws", "203.0.113.7"))).status, 204);
  EXPECT_EQ(dispatch(r, request("POST", "/open", "evil.example")).status, 204);
  EXPECT_EQ(dispatch(r, request("POST", "/ws", "203.0.113.7")).status, 405);
  auto refused = dispatch(r, request("GET", "/", "203.0.113.7"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(refused.headers.empty());
  EXPECT_EQ(calls.ws, 1);
  EXPECT_EQ(calls.open, 1);
  EXPECT_EQ(calls.root, 0);
}

// A second Host header makes the request's host ambiguous: a bare 400 on every route, before
// the policy could read either value and before any handler runs.
TEST(Router, TwoHostHeadersAreRefusedBeforeThePolicy) {
  Calls calls;
  Router r = make_router(calls);
  struct Case {
    const char* why;
    HttpRequest req;
  };
  auto twice = [](HttpRequest req, std::string second, std::string name = "Host") {
    req.headers.add(std::move(name), std::move(second));
    return req;
  };
  const Case cases[] = {
      {"the same host twice", twice(request("GET", "/"), "192.168.1.20:4177")},
      {"a public host second", twice(request("GET", "/"), "203.0.113.7")},
      {"a public host first", twice(request("GET", "/", "203.0.113.7"), "192.168.1.20:4177")},
      {"the second in other case", twice(request("GET", "/"), "localhost", "hOST")},
      {"an empty second", twice(request("GET", "/"), "")},
      {"an unknown path", twice(request("GET", "/nope"), "192.168.1.20:4177")},
      {"a route outside the policy", twice(upgrade(request("GET", "/ws")), "192.168.1.20:4177")},
      {"an absolute-form target", twice(request("GET", "http://192.168.1.20:4177/"), "192.168.1.20:4177")},
  };
  for (const auto& c : cases) {
    auto res = dispatch(r, c.req);
    EXPECT_EQ(res.status, 400) << c.why;
    EXPECT_TRUE(res.body.empty()) << c.why;
    EXPECT_TRUE(res.headers.empty()) << c.why;
  }
  EXPECT_EQ(calls.root + calls.ws, 0);
  EXPECT_EQ(dispatch(r, request("GET", "/")).status, 200) << "one Host header passes";
}

TEST(Router, WebSocketRouteRefusesWhatIsNoUpgradeBeforeItsHandler) {
  Calls calls;
  Router r = make_router(calls);
  struct Case {
    const char* why;
    std::function<void(HttpRequest&)> spoil;
    int status;
  };
  auto drop = [](const char* name) {
    return [name](HttpRequest& req) {
      auto old = req.headers;
      req.headers = {};
      for (auto& [n, v] : old.fields())
        if (!server::iequals(n, name)) req.headers.add(n, v);
    };
  };
  const std::vector<Case> cases = {
      {"no Connection: upgrade", drop("connection"), 400},
      {"no Upgrade header", drop("upgrade"), 400},
      {"wrong version", [](HttpRequest& req) { req.headers.set("Sec-WebSocket-Version", "8"); }, 426},
      {"no key", drop("sec-websocket-key"), 400},
      {"token twice in the query", [](HttpRequest& req) { req.target = "/ws?token=a&token=b"; }, 400},
  };
  for (const auto& c : cases) {
    auto req = upgrade(request("GET", "/ws?token=t"));
    c.spoil(req);
    EXPECT_EQ(dispatch(r, req).status, c.status) << c.why;
  }
  EXPECT_EQ(calls.ws, 0);
}

TEST(Router, JsonRouteRefusalsComeInTheirFixedOrder) {
  Calls calls;
  Router r = make_router(calls);
  const std::string big(server::kTrackpadInputBodyLimit + 1, ' ');
  struct Case {
    const char* why;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"unreadable query first", "/json?token=a&token=b", "text/plain", big, 400},
      {"then the content type", "/json?token=a", "text/plain", big, 415},
      {"no content type at all", "/json?token=a", std::nullopt, "{}", 415},
      {"then the size", "/json?token=a", "application/json", big, 413},
      {"then JSON syntax", "/json?token=a", "application/json", "{\"events\":", 400},
      {"then the shape: duplicate field", "/json?token=a", "application/json", R"({"events":[],"events":[]})", 422},
      {"then the shape: missing field", "/json?token=a", "application/json", R"({"other":1})", 422},
      {"accepted at exactly the limit", "/json?token=a", "application/json",
       R"({"events":[]})" + std::string(server::kTrackpadInputBodyLimit - 13, ' '), 204},
  };
  for (const auto& c : cases) {
    auto req = request("POST", c.target);
    if (c.content_type) req.headers.add("Content-Type", *c.content_type);
    req.body = c.body;
    EXPECT_EQ(dispatch(r, req).status, c.status) << c.why;
  }
  // The handler saw only the bodies that passed the server's readers.
  EXPECT_EQ(calls.json, 3);
}

TEST(Router, DeclaredLengthOverTheLimitIsRefusedBeforeAnyBodyIsRead) {
  Calls calls;
  Router r = make_router(calls);
  auto req = request("POST", "/json");
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Content-Length", "16385");
  server::split_target(req);
  auto d = r.prepare(req);
  ASSERT_FALSE(d.route);
  EXPECT_EQ(d.refusal->status, 413);

  auto ok = request("POST", "/json");
  ok.headers.add("Content-Type", "application/json");
  ok.headers.add("Content-Length", "16384");
  server::split_target(ok);
  auto d2 = r.prepare(ok);
  ASSERT_TRUE(d2.route);
  EXPECT_EQ(d2.body_limit, server::kTrackpadInputBodyLimit);

  auto get = request("GET", "/");
  server::split_target(get);
  EXPECT_EQ(r.prepare(get).body_limit, server::kGeneralBodyLimit) << "routes that read no body drain up to the general limit";
}

TEST(Router, PathParametersAreOneDecodedSegment) {
  Calls calls;
  Router r = make_router(calls);
  EXPECT_EQ(dispatch(r, request("GET", "/assets/art%2D1")).status, 200);
  EXPECT_EQ(calls.last_asset_id, "art-1");
  EXPECT_EQ(dispatch(r, request("GET", "/assets/a%2Fb")).status, 200);
  EXPECT_EQ(calls.last_asset_id, "a/b") << "an encoded slash stays inside the segment";
  EXPECT_EQ(dispatch(r, request("GET", "/assets/%FF")).status, 400) << "not UTF-8 after decoding";
  EXPECT_EQ(dispatch(r, request("GET", "/assets/")).status, 404);
  EXPECT_EQ(dispatch(r, request("GET", "/assets/a/b")).status, 404);
  EXPECT_EQ(calls.asset, 2);
}

TEST(Router, AssetRoutePrefersTheHeaderTokenTheJsonRouteTheQuery) {
  Calls calls;
  Router r = make_router(calls);
  auto asset = request("GET", "/assets/x?token=query");
  asset.headers.add("Authorization", "Bearer header");
  dispatch(r, asset);
  EXPECT_EQ(calls.last_token, "header");

  auto json = request("POST", "/json?token=query");
  json.headers.add("Authorization", "Bearer header");
  json.headers.add("Content-Type", "application/json");
  json.body = R"({"events":[]})";
  dispatch(r, json);
  EXPECT_EQ(calls.last_token, "query");

  auto bare_scheme = request("POST", "/json");
  bare_scheme.headers.add("Authorization", "Bearer ");
  bare_scheme.headers.add("Content-Type", "application/json");
  bare_scheme.body = R"({"events":[]})";
  dispatch(r, bare_scheme);
  EXPECT_EQ(calls.last_token, std::nullopt) << "\"Bearer \" with nothing after it is no token";
}

TEST(Router, AbsoluteFormTargetsUseTheirAuthority) {
  Calls calls;
  Router r = make_router(calls);
  EXPECT_EQ(dispatch(r, request("GET", "http://192.168.1.20:4177/", "192.168.1.20:4177")).status, 200);
  EXPECT_EQ(dispatch(r, request("GET", "http://192.168.1.20:4177/", "")).status, 200);
  EXPECT_EQ(dispatch(r, request("GET", "http://192.168.1.20:4177/", "evil.example")).status, 403);
  EXPECT_EQ(dispatch(r, request("GET", "http://evil.example/", "")).status, 403);
  EXPECT_EQ(dispatch(r, request("GET", "/", "")).status, 403) << "neither Host nor authority";
}

TEST(Router, DuplicateTopLevelKeys) {
  EXPECT_EQ(server::duplicate_top_level_keys(R"({"a":1,"b":{"a":2},"a":3})"), std::vector<std::string>{"a"});
  EXPECT_TRUE(server::duplicate_top_level_keys(R"({"a":{"x":1,"x":2}})").empty());
  EXPECT_TRUE(server::duplicate_top_level_keys("[1,2]").empty());
  EXPECT_TRUE(server::duplicate_top_level_keys("{").empty());
}

}  // namespace
