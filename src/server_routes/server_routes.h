// Routes of the companion server that serve people and devices directly: the status page
// GET /web, the asset routes GET /assets/{asset_id} and GET /assets/{asset_id}/blackberry,
// POST /trackpad/input (batches of trackpad messages over plain HTTP) and, on the TLS listener
// only, POST /computer/revoke-self (a linked computer removes its own pairing).
//
// Each handler is bound to a copy of the state bundle. They expect the router's readers of the
// route table: the path parameter `asset_id` percent-decoded, the `token` query read
// (Route::reads_token_query) on the asset and trackpad routes, and the trackpad body parsed as
// JSON (Route::json_body) with the 16 KiB limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/pairing.h"
#include "server/config.h"
#include "server/state.h"
#include "server_net/http_message.h"
#include "server_net/router.h"
#include "support/json.h"
#include "server/run_context.h"

namespace support {
class BlockingPool;  // support/blocking_pool.h
}

namespace server {

class Feature;       // server/feature.h
struct RunContext;  // server/feature.h

// ---- Services of other modules the routes call ----------------------------------------------

struct CompanionRouteServices {
  // Blocking: the image, whatever its format, scaled to cover 96 by 96, cropped at the centre
  // and encoded as PNG; none when it cannot be decoded or encoded. It decodes through the
  // program's picture gate (the composition root binds it). Run on the blocking pool, once per
  // asset (the asset keeps what it made). Empty: no thumbnail can be made (the route answers
  // 415).
  std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t> image)> blackberry_thumbnail;
  // How the status page learns the LAN address for a pairing window it opens.
  PairingNetwork network = PairingNetwork::system();
};

// ---- GET /web -----------------------------------------------------------------------------------

// The status page for a peer. A loopback peer sees the pairing PIN and its countdown; when no
// window is open, loading the page opens one (an open one is never replaced). Any other peer
// gets the page without a PIN, and nothing is opened.
HttpResponse web_placeholder(const CompanionState& state, const std::optional<PeerAddress>& peer,
                             const PairingNetwork& network, const PortPlan& ports);
HttpHandler web_placeholder_handler(const CompanionState& state, const PortPlan& ports,
                                    PairingNetwork network = PairingNetwork::system());

// The page itself; `window` is null for a page without a PIN. The host name is HTML-escaped;
// the ports shown are the run's P and P+1.
std::string status_page_html(std::string_view host, const PairingSession* window, const PortPlan& ports);

// Text safe inside HTML element content and attribute values.
std::string html_escape(std::string_view text);

// ---- GET /assets/{asset_id} and GET /assets/{asset_id}/blackberry --------------------------------

// The token of the asset routes: an "authorization" header of readable bytes beginning with
// exactly "Bearer " wins (its rest is the token, even when empty); otherwise the `token` query.
std::optional<std::string> asset_request_token(const HttpRequest& request);

// An id the asset map lacks is asked of the program's server::AssetFiles (the deck's stored
// icons), when a feature offers one; what it reads is kept in the map.
HttpHandler asset_handler(const CompanionState& state);
// The thumbnail is made on the run's blocking pool, once per asset: requests for an asset whose
// thumbnail is being made wait for it, later ones are answered with the one kept with the asset.
HttpHandler blackberry_asset_handler(const RunContext& ctx, CompanionRouteServices services = {});

// ---- POST /trackpad/input -----------------------------------------------------------------------

inline constexpr std::size_t kMaxTrackpadBatchMessages = 16;

// One message of a batch: a "trackpad.mode" or "trackpad.event" whose members have the types
// and ranges the trackpad accepts. Members the check does not name are left to the trackpad's
// own reader.
bool valid_trackpad_http_event(const support::json& message);

// The route's answer to a request whose body the router parsed, `token` being the request's
// token (the query's, else the bearer token). Statuses: 204 applied, 400 empty, too long,
// invalid or not fully applied, 401 no paired token, 422 a body that is not a batch.
int trackpad_input(const CompanionState& state, const std::optional<std::string>& token, const support::json& body,
                   std::string_view body_text);
HttpHandler trackpad_input_handler(const CompanionState& state);

// ---- POST /computer/revoke-self (TLS listener only) ------------------------------------------------

// 204 revoked, 401 no bearer header, 403 not the token of a paired computer. The registry is
// written after the state lock is released, before the answer (a failed write is logged and
// the pairing stays removed): on the calling thread here, on `blocking` in the handler when
// given.
int computer_revoke_self(const CompanionState& state, const HttpHeaders& headers,
                         const CompanionRouteServices& services = {});
HttpHandler computer_revoke_self_handler(const CompanionState& state, CompanionRouteServices services = {},
                                         std::shared_ptr<support::BlockingPool> blocking = nullptr);

// ---- Registration ----------------------------------------------------------------------------------

// The routes of this module as a feature of the companion: GET /web, GET /assets/{asset_id},
// GET /assets/{asset_id}/blackberry and POST /trackpad/input on both listeners, behind the
// browser-access policy, and POST /computer/revoke-self on the TLS listener only, outside it.
std::shared_ptr<Feature> companion_pages_feature(CompanionRouteServices services = {});

}  // namespace server
