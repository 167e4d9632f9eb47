// The routes of this module as a feature of the companion.
#include "server/feature.h"
#include "server/run_context.h"
#include "server_net/http_policy.h"
#include "server_net/router.h"
#include "server_routes/server_routes.h"

namespace server {
namespace {

class CompanionPagesFeature final : public Feature {
 public:
  explicit CompanionPagesFeature(CompanionRouteServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return "companion_pages"; }

  void add_routes(Router& router, Listener listener, const RunContext& ctx) override {
    const CompanionState& state = ctx.state;
    router.add({.method = "POST",
                .pattern = "/trackpad/input",
                .handler = trackpad_input_handler(state),
                .body_limit = kTrackpadInputBodyLimit,
                .json_body = true,
                .reads_token_query = true});
    router.add({.method = "GET",
                .pattern = "/assets/{asset_id}",
                .handler = asset_handler(state),
                .reads_token_query = true});
    router.add({.method = "GET",
                .pattern = "/assets/{asset_id}/blackberry",
                .handler = blackberry_asset_handler(ctx, services_),
                .reads_token_query = true});
    router.add({.method = "GET", .pattern = "/web", .handler = web_placeholder_handler(state, ctx.ports, services_.network)});
    if (listener == Listener::tls) {
      router.add({.method = "POST",
                  .pattern = "/computer/revoke-self",
                  .handler = computer_revoke_self_handler(state, services_, ctx.blocking),
                  .outside_browser_policy = true});
    }
  }

 private:
  CompanionRouteServices services_;
};

}  // namespace

std::shared_ptr<Feature> companion_pages_feature(CompanionRouteServices services) {
  return std::make_shared<CompanionPagesFeature>(std::move(services));
}

}  // namespace server
