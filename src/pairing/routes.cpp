// GET /pair and the HTTP side of POST /pair/confirm.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "pairing/pairing.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "discovery/endpoints.h"
#include "server_net/http_policy.h"
#include "server_net/router.h"
#include "support/log.h"

namespace server {

support::ordered_json to_ordered_json(const PublicPairingSession& s) {
  support::ordered_json j = support::ordered_json::object();
  j["id"] = s.id;
  j["desktopId"] = s.desktop_id;
  j["desktopName"] = s.desktop_name;
  j["pairUrl"] = s.pair_url;
  j["expiresAt"] = s.expires_at;
  j["secureUrl"] = s.secure_url;
  j["secureWsUrl"] = s.secure_ws_url;
  j["certificateSha256"] = s.certificate_sha256;
  j["transportProtocolVersion"] = s.transport_protocol_version;
  j["computerControlVersion"] = s.computer_control_version;
  j["connectionAddresses"] = s.connection_addresses;
  return j;
}

PairReply pair(const CompanionState& state, const HttpHeaders& headers, const PairingNetwork& network,
               const PortPlan& ports) {
  // The whole reply, interface enumeration included, is built under the lock.
  auto model = state.lock_model();
  auto window = model->active_session();
  if (!window) return {423, support::ordered_json{{"error", "pairing_closed"}}};

  const std::string host = request_host(headers, ports.http, [&network] { return network.lan_address(); });
  const std::string secure_host = socket_host_with_port(host, secure_port_for_host(host, ports.secure));

  PublicPairingSession p;
  p.id = window->id;
  p.desktop_id = window->desktop_id;
  p.desktop_name = window->desktop_name;
  p.pair_url = "http://" + host + "/pair";
  p.expires_at = window->expires_at;
  p.secure_url = "https://" + secure_host;
  p.secure_ws_url = "wss://" + secure_host + "/ws";
  p.certificate_sha256 = state.transport_identity.fingerprint ? *state.transport_identity.fingerprint : std::string();
  for (const auto& e : network.addresses())
    if (!is_virtual_interface(e.interface_name) && is_private_ipv4(e.address))
      p.connection_addresses.push_back(e.address);
  return {200, to_ordered_json(p)};
}

HttpHandler pair_handler(const CompanionState& state, const PortPlan& ports, PairingNetwork network) {
  return sync_handler([state, ports, network = std::move(network)](HttpRequest& req) {
    PairReply r = pair(state, req.headers, network, ports);
    return HttpResponse::text(r.status, support::dump_compact(r.body), "application/json");
  });
}

namespace {

// One confirmation request; the answer goes out once the registry write is over.
boost::asio::awaitable<HttpResponse> confirm_route(CompanionState state, std::shared_ptr<support::BlockingPool> blocking,
                                                   HttpRequest& req) {
  if (!req.json) co_return json_syntax_refusal("no JSON body");
  // A key given twice makes the body unfit, as a wrong type does.
  if (auto dups = duplicate_top_level_keys(req.body); !dups.empty())
    co_return json_shape_refusal("duplicate field `" + support::escape(dups.front()) + "`");
  auto parsed = read_confirm_request(*req.json);
  if (!parsed) co_return json_shape_refusal(parsed.error());
  const std::string ip = req.peer ? req.peer->ip : std::string();
  // Named first: GCC 12 destroys temporaries of a co_await expression wrongly.
  auto confirming = confirm_pairing(state, std::move(blocking), ip, *parsed);
  ConfirmReply r = co_await std::move(confirming);
  co_return HttpResponse::json(r.status, r.body);
}

}  // namespace

HttpHandler confirm_pairing_handler(const CompanionState& state, std::shared_ptr<support::BlockingPool> blocking) {
  return [state, blocking](HttpRequest& req) { return confirm_route(state, blocking, req); };
}

void add_pairing_routes(Router& router, const CompanionState& state, const PortPlan& ports, PairingNetwork network,
                        std::shared_ptr<support::BlockingPool> blocking) {
  router.add({.method = "GET", .pattern = "/pair", .handler = pair_handler(state, ports, std::move(network))});
  router.add({.method = "POST",
              .pattern = "/pair/confirm",
              .handler = confirm_pairing_handler(state, std::move(blocking)),
              .body_limit = kGeneralBodyLimit,
              .json_body = true});
}

namespace {

class PairingFeature final : public Feature {
 public:
  explicit PairingFeature(PairingNetwork network) : network_(std::move(network)) {}
  std::string_view name() const override { return "pairing"; }
  void add_routes(Router& router, Listener, const RunContext& ctx) override {
    add_pairing_routes(router, ctx.state, ctx.ports, network_, ctx.blocking);
  }

 private:
  PairingNetwork network_;
};

}  // namespace

std::shared_ptr<Feature> pairing_feature(PairingNetwork network) {
  return std::make_shared<PairingFeature>(std::move(network));
}

}  // namespace server
