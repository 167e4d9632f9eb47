// POST /computer/revoke-self (TLS listener only): a linked computer that unlinks itself removes
// its own pairing with the token this desktop issued to it.
#include "server/feature.h"
#include "server/records.h"
#include "server_net/http_policy.h"
#include "server_routes/server_routes.h"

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

}  // namespace

int computer_revoke_self(const CompanionState& state, const HttpHeaders& headers,
                         const CompanionRouteServices& services) {
  auto token = caller_token(headers);
  if (!token) return 401;

  std::vector<Device> devices;
  {
    auto model = state.lock_model();
    auto it = model->devices_by_token.find(*token);
    if (it == model->devices_by_token.end() || it->second.platform != kComputerPlatform) return 403;
    model->devices_by_token.erase(it);
    model->connection_counts.erase(*token);
    std::erase_if(model->completed_pairings, [&token](const auto& entry) { return entry.second.token == *token; });
    model->sync_devices();
    // A failed write is logged there; the pairing is gone from memory either way.
    model->save_devices();
    devices = model->app_state.devices;
  }

  // The features take their owners' locks; the state lock is released.
  release_token(state, *token, ReleaseReason::revoked);
  // Ends the computer's WebSocket and cable sessions; nobody listening is no error.
  (void)state.revoked_tokens.send(*token);
  broadcast(state, state_patch_message(support::json{{"devices", std::move(devices)}}));
  return 204;
}

HttpHandler computer_revoke_self_handler(const CompanionState& state, CompanionRouteServices services) {
  return sync_handler([state, services = std::move(services)](HttpRequest& req) {
    return HttpResponse::bare(computer_revoke_self(state, req.headers, services));
  });
}

}  // namespace server
