// The handlers of this module in the shared route table.
#include "server_net/runtime.h"
#include "server_routes/server_routes.h"

namespace server {

void add_companion_page_routes(BaseRoutes& routes, const CompanionState& state, CompanionRouteServices services) {
  routes.trackpad_input = trackpad_input_handler(state);
  routes.asset = asset_handler(state, services);
  routes.blackberry_asset = blackberry_asset_handler(state, services);
  routes.web_placeholder = web_placeholder_handler(state, services.network);
}

}  // namespace server
