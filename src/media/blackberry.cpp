// The flat media feed of older phones.
#include "media/blackberry.h"

#include "server/feature.h"
#include "server/run_context.h"
#include "server/state.h"
#include "support/image.h"

namespace media {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json blackberry_media_state(const server::MusicState& music, const server::LyricsState& lyrics,
                                      std::string_view token) {
  const std::uint64_t position = music.position_ms.value_or(0);
  // The lines are sorted by start: the last one that has started is the one being sung.
  const auto& lines = lyrics.lines;
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].start_ms <= position) current = i;
  nlohmann::json lyric = nullptr, next = nullptr;
  if (current) {
    lyric = lines[*current].text;
    if (*current + 1 < lines.size()) next = lines[*current + 1].text;
  } else if (!lines.empty()) {
    next = lines.front().text;
  }
  nlohmann::json volume = nullptr;
  if (music.volume_percent) volume = static_cast<unsigned>(*music.volume_percent);
  return nlohmann::json{
      {"type", "blackberry.media.state"},
      {"targetToken", std::string(token)},
      {"isPlaying", music.is_playing},
      {"title", or_null(music.title)},
      {"artist", or_null(music.artist)},
      {"album", or_null(music.album)},
      {"artworkAssetId", or_null(music.artwork_asset_id)},
      {"volumePercent", std::move(volume)},
      {"lyric", std::move(lyric)},
      {"nextLyric", std::move(next)},
  };
}

boost::asio::awaitable<void> blackberry_media_get(const server::RunContext& ctx, std::string_view token,
                                                  const nlohmann::json&, bool) {
  nlohmann::json reply;
  {
    auto model = ctx.state.lock_model();
    reply = blackberry_media_state(model->app_state.music, model->app_state.lyrics, token);
  }
  server::broadcast(ctx.state, reply);
  co_return;
}

std::optional<std::vector<std::uint8_t>> blackberry_artwork_thumbnail(std::span<const std::uint8_t> image,
                                                                      support::PictureGate* gate) {
  auto decoded = support::image::decode_picture(image, {}, gate, support::image::Channels::as_stored);
  if (!decoded) return std::nullopt;
  return support::image::encode_png(support::image::cover_crop_lanczos3(decoded->view(), kBlackberryThumbnailSide).view());
}

}  // namespace media
