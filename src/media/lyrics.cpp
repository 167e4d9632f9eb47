#include "media/lyrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "support/json.h"
#include "support/log.h"
#include "support/private_file.h"
#include "support/text.h"
#include "support/utf8.h"

namespace media {
namespace {

using support::json;

constexpr const char* kTag = "[brisquell] ";
constexpr auto kLyricsLimit = std::chrono::milliseconds(8000);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The scalar value at `i` and its length in bytes; a byte that does not start a valid
// sequence counts as one non-space character.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The pieces of `s` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [cp, len] = char_at(s, i);
    if (support::is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = char_at(s, i);
    if (!support::is_unicode_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::optional<std::string> trimmed_present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = support::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool has_ascii_alnum(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool dots_only(std::string_view s) {
  return !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Minutes: optionally one "+", then at least one digit, at most 64 bits.
std::optional<std::uint64_t> parse_minutes(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// seconds × 1000, rounded half away from zero, saturating.
std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (!(ms < 18446744073709551616.0)) return kU64Max;
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> tag_time(std::string_view content) {
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto minutes = parse_minutes(content.substr(0, colon));
  const auto seconds = support::parse_decimal(content.substr(colon + 1));
  if (!minutes || !seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  const std::uint64_t minute_ms = *minutes > kU64Max / 60000 ? kU64Max : *minutes * 60000;
  return saturating_add(minute_ms, seconds_to_ms(*seconds));
}

std::string line_text(std::string_view rest) {
  if (rest.find('<') == std::string_view::npos) return std::string(support::trim_unicode_space(rest));
  std::vector<std::string> pieces;
  std::size_t lt = rest.find('<');
  push_enhanced_text(pieces, rest.substr(0, lt));
  while (lt != std::string_view::npos) {
    const std::size_t gt = rest.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    lt = rest.find('<', gt + 1);
    push_enhanced_text(pieces, rest.substr(gt + 1, lt == std::string_view::npos ? std::string_view::npos : lt - gt - 1));
  }
  std::string joined;
  for (const std::string& p : pieces) {
    if (!joined.empty()) joined.push_back(' ');
    joined += p;
  }
  if (joined.empty()) return std::string(support::trim_unicode_space(rest));
  return joined;
}

// A candidate that is not a regular file (a FIFO, a socket, a folder) is skipped unread.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = support::read_file(path);
  if (!text || !support::decode_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

server::LyricsState loading() {
  server::LyricsState s;
  s.status = "loading";
  return s;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = char_at(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (cp == 0xFFFD && len == 1 && byte >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string safe_lyric_name(std::string_view text) {
  std::string mapped(text);
  for (char& c : mapped) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '-' || c == '.' || c == '_';
    if (!keep) c = ' ';
  }
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < mapped.size() && mapped[i] != ' ') ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(mapped, start, i - start);
    }
  }
  return out;
}

std::optional<std::string> lyric_lookup_key(std::string_view title, const std::optional<std::string>& artist,
                                            const std::optional<std::string>& album,
                                            std::optional<std::uint64_t> duration_ms) {
  const std::string safe_title = safe_lyric_name(title);
  if (safe_title.empty()) return std::nullopt;
  std::string key = (artist ? safe_lyric_name(*artist) : std::string()) + "|" +
                    (album ? safe_lyric_name(*album) : std::string()) + "|" + safe_title + "|" +
                    std::to_string(duration_ms.value_or(0) / 1000);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::vector<std::string> lyric_candidate_names(std::string_view title, const std::optional<std::string>& artist,
                                               const std::optional<std::string>& album) {
  const std::string safe_title = safe_lyric_name(support::trim_unicode_space(title));
  const auto artist_text = trimmed_present(artist);
  const auto album_text = trimmed_present(album);
  const std::string safe_artist = artist_text ? safe_lyric_name(*artist_text) : std::string();
  const std::string safe_album = album_text ? safe_lyric_name(*album_text) : std::string();
  std::vector<std::string> names;
  if (artist_text && !dots_only(safe_artist)) names.push_back(safe_artist + " - " + safe_title + ".lrc");
  // The folder form needs both folder names, neither empty (a leading "/" would make the name
  // absolute) nor dots only (they would climb out of the directory).
  if (artist_text && album_text && !safe_artist.empty() && !safe_album.empty() && !dots_only(safe_artist) &&
      !dots_only(safe_album))
    names.push_back(safe_artist + "/" + safe_album + "/" + safe_title + ".lrc");
  names.push_back(safe_title + ".lrc");
  return names;
}

std::vector<std::filesystem::path> lyrics_directories() {
  std::vector<std::filesystem::path> dirs;
  if (auto config = server::config_dir()) dirs.push_back(*config / "lyrics");
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) dirs.push_back(cwd / "lyrics");
  return dirs;
}

std::vector<std::filesystem::path> lyric_candidate_paths(std::string_view title,
                                                         const std::optional<std::string>& artist,
                                                         const std::optional<std::string>& album,
                                                         const std::vector<std::filesystem::path>& directories) {
  const auto names = lyric_candidate_names(title, artist, album);
  std::vector<std::filesystem::path> paths;
  for (const auto& dir : directories) {
    for (const auto& name : names) paths.push_back(dir / name);
  }
  return paths;
}

std::vector<std::filesystem::path> lyric_candidate_paths(std::string_view title,
                                                         const std::optional<std::string>& artist,
                                                         const std::optional<std::string>& album) {
  return lyric_candidate_paths(title, artist, album, lyrics_directories());
}

void push_enhanced_text(std::vector<std::string>& pieces, std::string_view piece) {
  std::string collapsed;
  for (std::string_view word : split_whitespace(piece)) {
    if (!collapsed.empty()) collapsed.push_back(' ');
    collapsed.append(word);
  }
  if (!collapsed.empty()) pieces.push_back(std::move(collapsed));
}

std::optional<std::vector<server::LyricLine>> parse_lrc(std::string_view text) {
  std::vector<server::LyricLine> lines;
  std::vector<std::uint64_t> times;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view rest = support::trim_unicode_space(raw);
    if (rest.empty()) continue;
    times.clear();
    while (!rest.empty() && rest.front() == '[') {
      const std::size_t close = rest.find(']', 1);
      if (close == std::string_view::npos) break;
      if (auto t = tag_time(rest.substr(1, close - 1))) times.push_back(*t);
      rest = trim_start(rest.substr(close + 1));
    }
    if (times.empty()) continue;
    std::string content = line_text(rest);
    if (content.empty()) continue;
    for (std::uint64_t t : times) lines.push_back(server::LyricLine{t, std::nullopt, content});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  auto last = std::unique(lines.begin(), lines.end(),
                          [](const auto& a, const auto& b) { return a.start_ms == b.start_ms && a.text == b.text; });
  lines.erase(last, lines.end());
  if (lines.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::uint64_t next = lines[i + 1].start_ms;
    lines[i].end_ms = next == 0 ? 0 : next - 1;
  }
  return lines;
}

server::LyricsState local_lyrics(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                                 const std::optional<std::string>& album,
                                 const std::vector<std::filesystem::path>& directories) {
  if (!title || support::is_blank(*title) || !has_ascii_alnum(*title)) return server::LyricsState::unavailable();
  for (const auto& path : lyric_candidate_paths(*title, artist, album, directories)) {
    const auto text = read_utf8_file(path);
    if (!text) continue;
    auto lines = parse_lrc(*text);
    if (!lines) continue;
    server::LyricsState found;
    found.is_available = true;
    found.status = "available";
    found.source = support::utf8_lossy(path.string());
    found.lines = std::move(*lines);
    return found;
  }
  return loading();
}

server::LyricsState local_lyrics(const std::optional<std::string>& title, const std::optional<std::string>& artist,
                                 const std::optional<std::string>& album) {
  if (!title || support::is_blank(*title) || !has_ascii_alnum(*title)) return server::LyricsState::unavailable();
  return local_lyrics(title, artist, album, lyrics_directories());
}

std::optional<LyricsFetchRequest> next_lyrics_fetch_request(const server::Model& model, MusicMemory& memory) {
  const server::MusicState& music = model.app_state.music;
  if (model.app_state.lyrics.is_available || !music.title || support::is_blank(*music.title)) return std::nullopt;
  LyricsFetchRequest request;
  request.title = std::string(support::trim_unicode_space(*music.title));
  if (!has_ascii_alnum(request.title)) return std::nullopt;
  request.artist = trimmed_present(music.artist);
  request.album = trimmed_present(music.album);
  request.duration_ms = music.duration_ms;
  auto key = lyric_lookup_key(request.title, request.artist, request.album, request.duration_ms);
  if (!key || memory.last_lyrics_key == key) return std::nullopt;
  memory.last_lyrics_key = *key;
  request.key = std::move(*key);
  return request;
}

std::string lyrics_request_url(std::string_view base, const LyricsFetchRequest& request) {
  std::string url(base);
  url += "/api/get?track_name=" + form_encode(request.title);
  if (request.artist) url += "&artist_name=" + form_encode(*request.artist);
  if (request.album) url += "&album_name=" + form_encode(*request.album);
  if (request.duration_ms) {
    const std::uint64_t ms = *request.duration_ms;
    url += "&duration=" + std::to_string(ms / 1000 + (ms % 1000 >= 500 ? 1 : 0));
  }
  return url;
}

std::optional<LrclibLyrics> read_lrclib_reply(std::string_view body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  LrclibLyrics out;
  if (auto it = value.find("syncedLyrics"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    out.synced_lyrics = it->get<std::string>();
  }
  if (auto it = value.find("instrumental"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.instrumental = it->get<bool>();
  }
  return out;
}

server::LyricsState lyrics_from_reply(const LyricsFetchRequest& request, const HttpReply& reply) {
  if (reply.status == 404) return server::LyricsState::unavailable();
  if (reply.status < 200 || reply.status > 299) {
    support::log_line(kTag, "LRCLIB lookup failed for " + debug_quoted(request.title) + ": HTTP " +
                                status_with_reason(reply.status));
    return server::LyricsState::unavailable();
  }
  if (!reply.body) return server::LyricsState::unavailable();
  const auto parsed = read_lrclib_reply(*reply.body);
  if (!parsed || parsed->instrumental.value_or(false) || !parsed->synced_lyrics) return server::LyricsState::unavailable();
  const std::string_view synced = support::trim_unicode_space(*parsed->synced_lyrics);
  if (synced.empty()) return server::LyricsState::unavailable();
  auto lines = parse_lrc(synced);
  if (!lines) return server::LyricsState::unavailable();
  cache_synced_lyrics(request, synced);
  server::LyricsState found;
  found.is_available = true;
  found.status = "available";
  found.source = "LRCLIB";
  found.lines = std::move(*lines);
  return found;
}

void cache_synced_lyrics(const LyricsFetchRequest& request, std::string_view text) {
  const auto config = server::config_dir();
  if (!config) return;
  const std::filesystem::path dir = *config / "lyrics";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  const std::string safe_title = safe_lyric_name(request.title);
  const std::string name =
      request.artist ? safe_lyric_name(*request.artist) + " - " + safe_title + ".lrc" : safe_title + ".lrc";
  const std::filesystem::path path = dir / name;
  // Something other than a regular file under the name (a FIFO, say) is a failed write.
  if (auto written = support::write_file(path, text); !written)
    support::log_line(kTag, "failed to cache lyrics at " + debug_quoted(support::utf8_lossy(path.string())) + ": " +
                                written.error());
}

boost::asio::awaitable<server::LyricsState> fetch_lrclib_lyrics(const MediaServices& services,
                                                                LyricsFetchRequest request) {
  if (!services.web.lyrics_base || !services.blocking) co_return server::LyricsState::unavailable();
  HttpRequest http{lyrics_request_url(*services.web.lyrics_base, request), kLyricsLimit, kReplyBodyLimit};
  auto reply = co_await http_get(*services.blocking, std::move(http));
  if (!reply) co_return server::LyricsState::unavailable();
  co_return lyrics_from_reply(request, *reply);
}

bool apply_lyrics_result(const server::CompanionState& state, const LyricsFetchRequest& request,
                         server::LyricsState lyrics) {
  {
    auto model = state.lock_model();
    const server::MusicState& music = model->app_state.music;
    if (!music.title) return false;
    const auto current = lyric_lookup_key(support::trim_unicode_space(*music.title), trimmed_present(music.artist),
                                          trimmed_present(music.album), music.duration_ms);
    if (current != request.key) return false;
    if (model->app_state.lyrics == lyrics) return false;
    model->app_state.lyrics = lyrics;
  }
  server::broadcast(state, server::state_patch_message(json{{"lyrics", lyrics}}));
  return true;
}

void schedule_lyrics_fetch(const server::CompanionState& state, const MediaServices& services,
                           LyricsFetchRequest request) {
  auto task = [](server::CompanionState state, MediaServices services,
                 LyricsFetchRequest request) -> boost::asio::awaitable<void> {
    LyricsFetchRequest sent = request;
    server::LyricsState lyrics = co_await fetch_lrclib_lyrics(services, std::move(sent));
    (void)apply_lyrics_result(state, request, std::move(lyrics));
  };
  boost::asio::co_spawn(services.executor, task(state, services, std::move(request)), boost::asio::detached);
}

}  // namespace media
