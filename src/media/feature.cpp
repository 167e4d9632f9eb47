// Media as a feature of the companion server: the "media.control" and "blackberry.media.get"
// rows, the media commands of deck actions, and the run tasks that keep the music part of the
// state current.
#include <boost/asio/this_coro.hpp>

#include <string>

#include "media/blackberry.h"
#include "media/control.h"
#include "media/feature.h"
#include "media/media.h"
#include "media/media_state.h"
#include "media/music.h"
#include "server/feature.h"
#include "server/run_context.h"
#include "support/pool_job.h"
#include "support/json.h"
#include "support/log.h"
#include "support/picture_gate.h"

namespace media {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";
constexpr std::size_t kLoggedWordLimit = 200;

std::string loggable(std::string_view word) {
  if (word.size() <= kLoggedWordLimit) return support::escape(word);
  return support::escape(word.substr(0, kLoggedWordLimit)) + "... (" + std::to_string(word.size()) + " bytes)";
}

MediaServices services_of(const server::RunContext& ctx, const WebServices& web,
                          std::shared_ptr<const macos_volume::OutputVolume> volume) {
  return MediaServices{ctx.executor, ctx.blocking, web, std::move(volume)};
}

// The row's own executor when the context has none (a context built for one message).
boost::asio::awaitable<MediaServices> row_services(const server::RunContext& ctx, const WebServices& web,
                                                   const std::shared_ptr<macos_volume::OutputVolume>& volume) {
  MediaServices services = services_of(ctx, web, volume);
  if (!services.executor) services.executor = co_await boost::asio::this_coro::executor;
  co_return services;
}

boost::asio::awaitable<void> media_control(const server::RunContext& ctx, std::shared_ptr<MediaState> media,
                                           const WebServices& web,
                                           std::shared_ptr<macos_volume::OutputVolume> volume, const json& message) {
  std::string command;
  if (auto it = message.find("command"); it != message.end() && it->is_string()) command = it->get<std::string>();
  // One blocking job sends the command and, when it was sent, reads what plays now; a read
  // that fails gives the unavailable reading. Without the output volume (the feature is not
  // attached or has stopped) nothing is sent.
  auto work = [command, media, volume]() -> std::optional<NowPlaying> {
    if (!volume || !send_media_command_blocking(*volume, command)) return std::nullopt;
    try {
      return read_now_playing_blocking(media->reader, *volume);
    } catch (...) {
      return NowPlaying::unavailable(*volume);
    }
  };
  auto outcome = co_await support::await_pool_job(*ctx.blocking, std::move(work));
  const bool sent = outcome && outcome->has_value();
  support::log_line(kTag, "media.control command=" + loggable(command) + " sent=" + (sent ? "true" : "false"));
  if (sent) {
    apply_and_enhance(ctx.state, media, co_await row_services(ctx, web, volume), std::move(**outcome));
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

// The media feature's hold: stops the media control (joining the linked computers' worker),
// then the output volume (joining its queue).
class StopOnDrop {
 public:
  StopOnDrop(std::shared_ptr<Control> control, std::shared_ptr<macos_volume::OutputVolume> volume)
      : control_(std::move(control)), volume_(std::move(volume)) {}
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;
  ~StopOnDrop() {
    control_->stop();
    volume_->stop();
  }

 private:
  std::shared_ptr<Control> control_;
  std::shared_ptr<macos_volume::OutputVolume> volume_;
};

class MediaFeature final : public server::Feature {
 public:
  // The web services' addresses are read once, when the program starts.
  explicit MediaFeature(std::shared_ptr<support::PictureGate> pictures)
      : web_(WebServices::from_environment()),
        pictures_(pictures ? std::move(pictures) : std::make_shared<support::PictureGate>()),
        control_(std::make_shared<Control>()),
        media_(std::make_shared<MediaState>(pictures_)) {}

  std::string_view name() const override { return "media"; }

  // Other features reach the player, media keys and the output volume through the media
  // control; its hold joins the linked computers' command worker.
  void provide(server::ServiceRegistry& services) override { services.provide<MediaControl>(control_); }

  // Makes the feature's own state anew and starts the output volume (its queue follows the
  // default output device) for the media control, the rows and the run tasks; the hold stops
  // both.
  support::Result<server::RunHold> attach(server::CompanionState&) override {
    media_ = std::make_shared<MediaState>(pictures_);
    auto volume = macos_volume::OutputVolume::start();
    if (!volume) return support::fail(volume.error());
    control_->use_volume(*volume);
    return server::RunHold(std::make_shared<StopOnDrop>(control_, std::move(*volume)));
  }

  void register_rows(server::RowTable& rows) override {
    rows["media.control"] = [this](const server::RunContext& ctx, std::string_view, const json& message,
                                   bool) -> boost::asio::awaitable<void> {
      co_await media_control(ctx, media_, web_, control_->output_volume(), message);
    };
    rows["blackberry.media.get"] = blackberry_media_get;
  }

  // The now-playing poller and the output-volume watcher, in this order, for the life of the run.
  support::Result<server::RunHold> start(const server::RunContext& ctx, server::RunTasks& tasks) override {
    auto volume = control_->output_volume();
    if (!volume) return support::fail("the media feature has not attached");
    tasks.spawn(poll_now_playing(ctx.state, media_, services_of(ctx, web_, volume)), "now-playing poller");
    tasks.spawn(watch_output_volume(ctx.state, volume), "output-volume watcher");
    return server::RunHold{};
  }

 private:
  WebServices web_;
  // The program's picture gate, through which the now-playing reader decodes covers.
  const std::shared_ptr<support::PictureGate> pictures_;
  std::shared_ptr<Control> control_;
  // Made anew at attach; the rows and tasks of the program share it.
  std::shared_ptr<MediaState> media_;
};

}  // namespace

std::shared_ptr<server::Feature> feature(std::shared_ptr<support::PictureGate> pictures) {
  return std::make_shared<MediaFeature>(std::move(pictures));
}

}  // namespace media
