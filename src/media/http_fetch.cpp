#include "media/http_fetch.h"

#include <cstdlib>
#include <utility>

#include "support/log.h"

namespace media {
namespace {

constexpr const char* kTag = "[brisquell] ";

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> base_from_environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (!value) return std::string(fallback);
  auto base = service_base_url(value);
  if (!base)
    support::log_line(kTag, std::string(name) + " is not an http or https URL: \"" + support::escape(value) +
                                "\"; that service is unavailable");
  return base;
}

}  // namespace

namespace {

HttpRequest with_user_agent(HttpRequest request) {
  if (request.user_agent.empty()) request.user_agent = kServiceUserAgent;
  return request;
}

}  // namespace

support::Result<HttpReply> http_get_blocking(const HttpRequest& request) {
  return support::fetch_blocking(with_user_agent(request));
}

boost::asio::awaitable<support::Result<HttpReply>> http_get(support::BlockingPool& pool, HttpRequest request) {
  return support::fetch(pool, with_user_agent(std::move(request)));
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string status_with_reason(long status) { return support::http_status_text(status); }

std::optional<std::string> service_base_url(std::string_view value) {
  std::string_view rest;
  if (starts_with_ci(value, "http://")) {
    rest = value.substr(7);
  } else if (starts_with_ci(value, "https://")) {
    rest = value.substr(8);
  } else {
    return std::nullopt;
  }
  // A host must follow; the address takes a path but no query, fragment, space or control.
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return std::nullopt;
  for (unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '\\') return std::nullopt;
  }
  std::string base(value);
  if (base.back() == '/') base.pop_back();
  return base;
}

WebServices WebServices::from_environment() {
  WebServices web;
  web.lyrics_base = base_from_environment("ORBALUNE_LYRICS_BASE_URL", "https://lrclib.net");
  web.search_base = base_from_environment("ORBALUNE_MUSIC_SEARCH_BASE_URL", "https://itunes.apple.com");
  return web;
}

}  // namespace media
