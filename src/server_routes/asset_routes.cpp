// GET /assets/{asset_id} and GET /assets/{asset_id}/blackberry: images of the model's asset
// map (artwork, deck icons) for paired devices, the second one as a 96 by 96 PNG thumbnail.
#include <boost/asio/post.hpp>

#include <mutex>

#include "server/asset_files.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/async_wait.h"
#include "support/blocking_pool.h"
#include "server_net/http_policy.h"
#include "server_routes/server_routes.h"
#include "support/log.h"
#include "support/private_file.h"
#include "support/ready_flag.h"

namespace server {

// The thumbnail of one asset's bytes, kept with the asset: the first request that asks starts
// one attempt on the blocking pool, and every request meanwhile and afterwards takes that
// attempt's outcome, so a picture is decoded once however many devices ask for it. An attempt
// whose conversion threw (or never ran) is tried again by the next request.
struct AssetThumbnail {
  struct Attempt {
    support::ReadyFlag done;
    // Written before `done` is set; read only after.
    std::shared_ptr<const std::vector<std::uint8_t>> png;  // none: the bytes give no thumbnail
    bool task_failed = true;
  };
  std::mutex mutex;
  std::shared_ptr<Attempt> attempt;
};

namespace {

using ThumbnailMaker = decltype(CompanionRouteServices::blackberry_thumbnail);

// Sets the attempt's flag when the job goes, whether it ran or was dropped with the pool.
class FinishAttempt {
 public:
  explicit FinishAttempt(std::shared_ptr<AssetThumbnail::Attempt> attempt) : attempt_(std::move(attempt)) {}
  FinishAttempt(const FinishAttempt&) = delete;
  FinishAttempt& operator=(const FinishAttempt&) = delete;
  ~FinishAttempt() { attempt_->done.set(); }

  AssetThumbnail::Attempt& attempt() const { return *attempt_; }

 private:
  std::shared_ptr<AssetThumbnail::Attempt> attempt_;
};

// The current attempt for `slot`, started now when there is none or the last one failed.
std::shared_ptr<AssetThumbnail::Attempt> thumbnail_attempt(AssetThumbnail& slot, support::BlockingPool& pool,
                                                           const ThumbnailMaker& make,
                                                           std::shared_ptr<const std::vector<std::uint8_t>> data) {
  std::lock_guard lock(slot.mutex);
  if (slot.attempt && !(slot.attempt->done.is_set() && slot.attempt->task_failed)) return slot.attempt;
  auto attempt = std::make_shared<AssetThumbnail::Attempt>();
  slot.attempt = attempt;
  auto finish = std::make_shared<FinishAttempt>(attempt);
  boost::asio::post(pool.executor(), [finish, make, data = std::move(data)] {
    auto& attempt = finish->attempt();
    try {
      if (auto png = make(std::span<const std::uint8_t>(*data)))
        attempt.png = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
      attempt.task_failed = false;
    } catch (...) {
      // Answered as no thumbnail; the next request tries again.
    }
  });
  return attempt;
}

constexpr std::string_view kAssetTag = "[asset] ";
constexpr const char* kCacheControl = "private, max-age=86400";

bool accepted(const Model& model, const std::optional<std::string>& token) {
  return token && model.devices_by_token.contains(*token);
}

std::string asset_id_of(const HttpRequest& req) {
  auto it = req.params.find("asset_id");
  return it == req.params.end() ? std::string() : it->second;
}

HttpResponse image_reply(std::string content_type, const std::vector<std::uint8_t>& bytes) {
  if (!visible_ascii(content_type)) return HttpResponse::bare(500);
  HttpResponse r;
  r.status = 200;
  r.headers.set("content-type", std::move(content_type));
  r.headers.set("cache-control", kCacheControl);
  r.body.assign(bytes.begin(), bytes.end());
  return r;
}

std::shared_ptr<AssetFiles> asset_files_of(const CompanionState& state) {
  return state.features ? state.features->services().find<AssetFiles>() : nullptr;
}

HttpResponse serve_asset(const CompanionState& state, const std::string& id, const std::optional<std::string>& token) {
  std::optional<Asset> found;
  {
    auto model = state.lock_model();
    if (!accepted(*model, token)) {
      support::log_line(kAssetTag, "unauthorized request for " + support::escape(id));
      return HttpResponse::bare(401);
    }
    if (auto it = model->assets.find(id); it != model->assets.end()) found = it->second;
  }
  if (!found) {
    // A stored file, read outside the lock and kept in the map; when two requests read it at
    // once, the first one stored stays.
    if (auto files = asset_files_of(state)) {
      if (auto file = files->read(id)) {
        auto model = state.lock_model();
        found = model->assets.try_emplace(id, std::move(*file)).first->second;
      }
    }
  }
  if (found && found->data) return image_reply(found->content_type, *found->data);
  support::log_line(kAssetTag, "asset not found for " + support::escape(id));
  return HttpResponse::json(404, support::json{{"error", "asset_not_found"}});
}

}  // namespace

std::optional<std::string> asset_request_token(const HttpRequest& request) {
  if (auto value = request.headers.get("authorization")) {
    constexpr std::string_view scheme = "Bearer ";
    if (visible_ascii(*value) && value->starts_with(scheme)) return std::string(value->substr(scheme.size()));
  }
  return request.query_token;
}

HttpHandler asset_handler(const CompanionState& state) {
  return sync_handler([state](HttpRequest& req) {
    return serve_asset(state, asset_id_of(req), asset_request_token(req));
  });
}

HttpHandler blackberry_asset_handler(const RunContext& ctx, CompanionRouteServices services) {
  return [state = ctx.state, blocking = ctx.blocking,
          services = std::move(services)](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    const std::string id = asset_id_of(req);
    const auto token = asset_request_token(req);
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::shared_ptr<AssetThumbnail> slot;
    int refusal = 0;
    {
      auto model = state.lock_model();
      if (!accepted(*model, token)) {
        refusal = 401;
      } else if (auto it = model->assets.find(id); it == model->assets.end() || !it->second.data) {
        refusal = 404;
      } else {
        data = it->second.data;
        if (!it->second.thumbnail) it->second.thumbnail = std::make_shared<AssetThumbnail>();
        slot = it->second.thumbnail;
      }
    }
    if (refusal != 0) co_return HttpResponse::bare(refusal);
    if (!services.blackberry_thumbnail) co_return HttpResponse::bare(415);

    auto attempt = thumbnail_attempt(*slot, *blocking, services.blackberry_thumbnail, std::move(data));
    bool waited = true;
    try {
      co_await support::wait_ready(attempt->done);
    } catch (...) {
      waited = false;  // the request was cancelled; the attempt goes on for the next one
    }
    if (!waited || !attempt->png) co_return HttpResponse::bare(415);
    co_return image_reply("image/png", *attempt->png);
  };
}

}  // namespace server
