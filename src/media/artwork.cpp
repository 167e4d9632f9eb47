#include "media/artwork.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "media/music.h"
#include "support/image.h"
#include "support/json.h"
#include "support/utf8.h"

namespace media {
namespace {

using support::json;

constexpr auto kSearchLimit = std::chrono::milliseconds(4000);

bool same_track(const server::MusicState& music, const NowPlaying& reading) {
  return music.title == reading.title && music.artist == reading.artist && music.album == reading.album;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

bool within_cover_cap(std::span<const std::uint8_t> picture) {
  auto size = support::image::declared_size(picture);
  return !size || std::uint64_t{size->first} * size->second <= kMaxCoverPixels;
}

bool should_enhance_artwork(const server::Model& model, const MusicMemory& memory, const NowPlaying& reading) {
  if (!reading.is_available) return false;
  if (reading.artwork && reading.artwork->data.size() >= kGoodArtworkBytes) return false;
  if (memory.last_artwork_search &&
      *memory.last_artwork_search == std::array{reading.title, reading.artist, reading.album})
    return false;
  const server::MusicState& music = model.app_state.music;
  if (!same_track(music, reading)) return true;
  if (!music.artwork_asset_id) return true;
  auto it = model.assets.find(*music.artwork_asset_id);
  if (it == model.assets.end()) return true;
  return it->second.size() < kGoodArtworkBytes;
}

std::optional<std::string> artwork_search_term(const NowPlaying& reading) {
  if (!reading.title || support::is_blank(*reading.title)) return std::nullopt;
  std::string term(support::trim_unicode_space(*reading.title));
  for (const auto* part : {&reading.artist, &reading.album}) {
    if (!*part) continue;
    const std::string_view t = support::trim_unicode_space(**part);
    if (t.empty()) continue;
    term.push_back(' ');
    term.append(t);
  }
  return term;
}

std::string high_res_artwork_url(std::string_view url) {
  std::string out(url);
  replace_all(out, "100x100bb", "1200x1200bb");
  replace_all(out, "60x60bb", "1200x1200bb");
  replace_all(out, "30x30bb", "1200x1200bb");
  return out;
}

std::string artwork_search_url(std::string_view base, std::string_view term) {
  return std::string(base) + "/search?term=" + form_encode(term) + "&entity=song&media=music&limit=5";
}

std::optional<std::vector<std::optional<std::string>>> read_search_reply(std::string_view body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto results = value.find("results");
  if (results == value.end() || !results->is_array()) return std::nullopt;
  std::vector<std::optional<std::string>> urls;
  for (const json& result : *results) {
    if (!result.is_object()) return std::nullopt;
    auto url = result.find("artworkUrl100");
    if (url == result.end() || url->is_null()) {
      urls.emplace_back();
    } else if (url->is_string()) {
      urls.emplace_back(url->get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return urls;
}

std::string artwork_mime(const std::optional<std::string>& content_type) {
  if (!content_type || content_type->size() < 6 || !content_type->starts_with("image/")) return "image/jpeg";
  for (unsigned char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "image/jpeg";
  }
  return *content_type;
}

boost::asio::awaitable<std::optional<Artwork>> download_artwork(const MediaServices& services, std::string url) {
  HttpRequest request{std::move(url), kSearchLimit, kArtworkBodyLimit};
  auto reply = co_await http_get(*services.blocking, std::move(request));
  if (!reply || reply->status < 200 || reply->status > 299 || !reply->body) co_return std::nullopt;
  if (reply->body->size() < kMinDownloadedArtwork) co_return std::nullopt;
  const std::string& body = *reply->body;
  if (!within_cover_cap({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})) co_return std::nullopt;
  co_return Artwork{std::vector<std::uint8_t>(reply->body->begin(), reply->body->end()),
                    artwork_mime(reply->content_type)};
}

boost::asio::awaitable<std::optional<Artwork>> fetch_high_res_artwork(const MediaServices& services,
                                                                      std::string term) {
  if (!services.web.search_base || !services.blocking) co_return std::nullopt;
  HttpRequest request{artwork_search_url(*services.web.search_base, term), kSearchLimit, kReplyBodyLimit};
  auto reply = co_await http_get(*services.blocking, std::move(request));
  if (!reply || reply->status < 200 || reply->status > 299 || !reply->body) co_return std::nullopt;
  const auto urls = read_search_reply(*reply->body);
  if (!urls) co_return std::nullopt;
  for (const auto& url : *urls) {
    if (!url) continue;
    std::string address = high_res_artwork_url(*url);
    auto artwork = co_await download_artwork(services, std::move(address));
    if (artwork) co_return artwork;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<Artwork>> enhance_artwork(const MediaServices& services, NowPlaying reading) {
  auto term = artwork_search_term(reading);
  if (!term) co_return std::nullopt;
  std::string text = std::move(*term);
  auto found = co_await fetch_high_res_artwork(services, std::move(text));
  co_return found;
}

void schedule_artwork_enhancement(const server::CompanionState& state, std::shared_ptr<MediaState> media,
                                  const MediaServices& services, NowPlaying reading) {
  auto task = [](server::CompanionState state, std::shared_ptr<MediaState> media, MediaServices services,
                 NowPlaying reading) -> boost::asio::awaitable<void> {
    const bool small = !reading.artwork || reading.artwork->data.size() < kGoodArtworkBytes;
    if (reading.is_available && small) {
      auto found = co_await enhance_artwork(services, reading);
      if (found && (!reading.artwork || reading.artwork->data.size() < found->data.size()))
        reading.artwork = std::move(*found);
    }
    // Applied only while the model still shows this track; the answer starts nothing more.
    (void)apply_now_playing(state, *media, &services, std::move(reading), ApplyWhen::same_track);
  };
  boost::asio::co_spawn(services.executor, task(state, std::move(media), services, std::move(reading)),
                        boost::asio::detached);
}

}  // namespace media
