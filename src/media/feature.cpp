// Media and system status as a feature of the companion server: the "media.control" and
// "blackberry.media.get" rows, the media commands of deck actions, and the run tasks that keep
// the music and system parts of the state current.
#include <boost/asio/this_coro.hpp>

#include <string>

#include "media/blackberry.h"
#include "media/control.h"
#include "media/feature.h"
#include "media/media.h"
#include "media/music.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/pool_job.h"
#include "support/json.h"
#include "support/log.h"
#include "system_metrics/poller.h"

namespace media {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";
constexpr std::size_t kLoggedWordLimit = 200;

std::string loggable(std::string_view word) {
  if (word.size() <= kLoggedWordLimit) return support::escape(word);
  return support::escape(word.substr(0, kLoggedWordLimit)) + "... (" + std::to_string(word.size()) + " bytes)";
}

MediaServices services_of(const server::RunContext& ctx, const WebServices& web) {
  return MediaServices{ctx.executor, ctx.blocking, web};
}

// The row's own executor when the context has none (a context built for one message).
boost::asio::awaitable<MediaServices> row_services(const server::RunContext& ctx, const WebServices& web) {
  MediaServices services = services_of(ctx, web);
  if (!services.executor) services.executor = co_await boost::asio::this_coro::executor;
  co_return services;
}

boost::asio::awaitable<void> media_control(const server::RunContext& ctx, const WebServices& web,
                                           const json& message) {
  std::string command;
  if (auto it = message.find("command"); it != message.end() && it->is_string()) command = it->get<std::string>();
  // One blocking job sends the command and, when it was sent, reads what plays now; a read
  // that fails gives the unavailable reading.
  auto work = [command]() -> std::optional<NowPlaying> {
    if (!send_media_command_blocking(command)) return std::nullopt;
    try {
      return read_now_playing_blocking();
    } catch (...) {
      return NowPlaying::unavailable();
    }
  };
  auto outcome = co_await support::await_pool_job(*ctx.blocking, std::move(work));
  const bool sent = outcome && outcome->has_value();
  support::log_line(kTag, "media.control command=" + loggable(command) + " sent=" + (sent ? "true" : "false"));
  if (sent) {
    apply_and_enhance(ctx.state, co_await row_services(ctx, web), std::move(**outcome));
    co_return;
  }
  server::MusicState music;
  {
    auto model = ctx.state.lock_model();
    handle_media(*model, command);
    music = model->app_state.music;
  }
  server::broadcast(ctx.state, server::state_patch_message(json{{"music", music}}));
}

class StopOnDrop {
 public:
  explicit StopOnDrop(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() { control_->stop(); }

 private:
  std::shared_ptr<Control> control_;
};

class MediaFeature final : public server::Feature {
 public:
  // The web services' addresses are read once, when the program starts.
  MediaFeature() : web_(WebServices::from_environment()) {}

  std::string_view name() const override { return "media"; }

  // Other features reach the player, media keys and the output volume through the media
  // control; its hold joins the linked computers' command worker.
  void provide(server::ServiceRegistry& services) override {
    control_ = std::make_shared<Control>();
    services.provide<MediaControl>(control_);
  }

  support::Result<server::RunHold> attach(server::CompanionState&) override {
    if (!control_) return support::fail("the media control was not offered before it attached");
    return server::RunHold(std::make_shared<StopOnDrop>(control_));
  }

  void register_rows(server::RowTable& rows) override {
    rows["media.control"] = [web = web_](const server::RunContext& ctx, std::string_view, const json& message,
                                          bool) -> boost::asio::awaitable<void> {
      co_await media_control(ctx, web, message);
    };
    rows["blackberry.media.get"] = blackberry_media_get;
  }

  // The now-playing poller, the output-volume watcher and the system-metrics poller, in this
  // order, for the life of the run.
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks& tasks) override {
    tasks.spawn(poll_now_playing(ctx.state, services_of(ctx, web_)), "now-playing poller");
    tasks.spawn(watch_output_volume(ctx.state), "output-volume watcher");
    tasks.spawn(system_metrics::poll_system_metrics(ctx.state, ctx.blocking), "system-metrics poller");
    return server::RunHold{};
  }

 private:
  WebServices web_;
  std::shared_ptr<Control> control_;
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<MediaFeature>(); }

}  // namespace media
