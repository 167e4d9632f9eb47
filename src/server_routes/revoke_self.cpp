// POST /computer/revoke-self (TLS listener only): a linked computer that unlinks itself removes
// its own pairing with the token this desktop issued to it.
#include "server/feature.h"
#include "server/records.h"
#include "server_net/http_policy.h"
#include "server_routes/server_routes.h"
#include "support/blocking_pool.h"
#include "support/log.h"

namespace server {
namespace {

constexpr std::string_view kComputerPlatform = "computer";

// The caller's token: an "authorization" header that is not empty, readable, and begins with
// exactly "Bearer "; its rest, even when empty. The query is not looked at.
std::optional<std::string> caller_token(const HttpHeaders& headers) {
  auto value = headers.get("authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!value || value->empty() || !visible_ascii(*value) || !value->starts_with(scheme)) return std::nullopt;
  return std::string(value->substr(scheme.size()));
}

// The locked part: the status when the request is refused, else the pairing removed from
// memory and its registry copy still to be written.
struct Revocation {
  int refused = 0;
  std::string token;
  std::vector<Device> devices;
  RegistrySave save;
};

Revocation revoke(const CompanionState& state, const HttpHeaders& headers) {
  Revocation r;
  auto token = caller_token(headers);
  if (!token) {
    r.refused = 401;
    return r;
  }
  r.token = *token;
  std::vector<Device>& devices = r.devices;
  {
    auto model = state.lock_model();
    auto it = model->devices_by_token.find(*token);
    if (it == model->devices_by_token.end() || it->second.platform != kComputerPlatform) {
      r.refused = 403;
      return r;
    }
    model->devices_by_token.erase(it);
    model->connection_counts.erase(*token);
    std::erase_if(model->completed_pairings, [&token](const auto& entry) { return entry.second.token == *token; });
    model->sync_devices();
    r.save = model->registry_save();
    devices = model->app_state.devices;
  }
  return r;
}

// After the registry write: the features let go, the sessions end, the list is pushed.
int finish(const CompanionState& state, Revocation& r) {
  // The features take their owners' locks; the state lock is released.
  release_token(state, r.token, ReleaseReason::revoked);
  // Ends the computer's WebSocket and cable sessions; nobody listening is no error.
  (void)state.revoked_tokens.send(r.token);
  broadcast(state, state_patch_message(support::json{{"devices", std::move(r.devices)}}));
  return 204;
}

boost::asio::awaitable<HttpResponse> revoke_self_route(CompanionState state, std::shared_ptr<support::BlockingPool> blocking,
                                                       HttpRequest& req) {
  Revocation r = revoke(state, req.headers);
  if (r.refused) co_return HttpResponse::bare(r.refused);
  // A failed write is logged; the pairing is gone from memory either way.
  if (!blocking) {
    r.save.write_logged();
  } else {
    auto work = [save = r.save] {
      save.write_logged();
      return true;
    };
    auto written = co_await support::run_blocking(*blocking, work);
    if (!written) support::log_line("[brisquell] ", "unable to persist paired devices: " + written.error());
  }
  co_return HttpResponse::bare(finish(state, r));
}

}  // namespace

int computer_revoke_self(const CompanionState& state, const HttpHeaders& headers,
                         const CompanionRouteServices& services) {
  Revocation r = revoke(state, headers);
  if (r.refused) return r.refused;
  // A failed write is logged; the pairing is gone from memory either way.
  r.save.write_logged();
  return finish(state, r);
}

HttpHandler computer_revoke_self_handler(const CompanionState& state, CompanionRouteServices services,
                                         std::shared_ptr<support::BlockingPool> blocking) {
  return [state, blocking](HttpRequest& req) { return revoke_self_route(state, blocking, req); };
}

}  // namespace server
