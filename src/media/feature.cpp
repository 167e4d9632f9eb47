// Media as a feature of the companion server: the "media.control" and "blackberry.media.get"
// rows, the media commands of deck actions, and the run tasks that keep the music part of the
// state current.
#include <boost/asio/this_coro.hpp>

#include <string>

#include "deck_actions/deck_actions.h"
#include "macos_volume/macos_volume.h"
#include "media/blackberry.h"
#include "media/feature.h"
#include "media/media.h"
#include "media/media_state.h"
#include "media/music.h"
#include "platform/nowplaying.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/pool_job.h"
#include "support/json.h"
#include "support/log.h"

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

boost::asio::awaitable<void> media_control(const server::RunContext& ctx, std::shared_ptr<MediaState> media,
                                           const WebServices& web, const json& message) {
  std::string command;
  if (auto it = message.find("command"); it != message.end() && it->is_string()) command = it->get<std::string>();
  // One blocking job sends the command and, when it was sent, reads what plays now; a read
  // that fails gives the unavailable reading.
  auto work = [command, media]() -> std::optional<NowPlaying> {
    if (!send_media_command_blocking(command)) return std::nullopt;
    try {
      return read_now_playing_blocking(media->reader);
    } catch (...) {
      return NowPlaying::unavailable();
    }
  };
  auto outcome = co_await support::await_pool_job(*ctx.blocking, std::move(work));
  const bool sent = outcome && outcome->has_value();
  support::log_line(kTag, "media.control command=" + loggable(command) + " sent=" + (sent ? "true" : "false"));
  if (sent) {
    apply_and_enhance(ctx.state, media, co_await row_services(ctx, web), std::move(**outcome));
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

class MediaFeature final : public server::Feature {
 public:
  // The web services' addresses are read once, when the program starts.
  MediaFeature() : web_(WebServices::from_environment()), media_(std::make_shared<MediaState>()) {}

  std::string_view name() const override { return "media"; }

  // The feature's own state, new for each program it joins. Deck actions reach the player
  // through the media commands, the now-playing service, media keys and the output volume.
  support::Result<server::RunHold> attach(server::CompanionState&) override {
    media_ = std::make_shared<MediaState>();
    auto services = deck_actions::action_services();
    services.media_command = [](std::string_view command) { return send_media_command_blocking(command); };
    services.media_remote_command = [](int command) {
      return command >= 0 && platform::nowplaying::send_command(static_cast<std::uint32_t>(command));
    };
    services.post_media_key = [](int key, bool down) {
      return key >= 0 && post_macos_media_key_event(static_cast<std::uint32_t>(key), down);
    };
    services.volume_command = [](std::string_view name) { return macos_volume::command(name); };
    deck_actions::install_action_services(std::move(services));
    return {};
  }

  void register_rows(server::RowTable& rows) override {
    rows["media.control"] = [this](const server::RunContext& ctx, std::string_view, const json& message,
                                   bool) -> boost::asio::awaitable<void> {
      co_await media_control(ctx, media_, web_, message);
    };
    rows["blackberry.media.get"] = blackberry_media_get;
  }

  // The now-playing poller and the output-volume watcher, in this order, for the life of the run.
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks& tasks) override {
    tasks.spawn(poll_now_playing(ctx.state, media_, services_of(ctx, web_)), "now-playing poller");
    tasks.spawn(watch_output_volume(ctx.state), "output-volume watcher");
    return server::RunHold{};
  }

 private:
  WebServices web_;
  // Made anew at attach; the rows and tasks of the program share it.
  std::shared_ptr<MediaState> media_;
};

}  // namespace

std::shared_ptr<server::Feature> feature() { return std::make_shared<MediaFeature>(); }

}  // namespace media
