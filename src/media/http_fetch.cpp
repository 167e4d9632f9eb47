#include "media/http_fetch.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "support/log.h"
#include "support/pool_job.h"

namespace media {
namespace {

constexpr const char* kTag = "[brisquell] ";
constexpr long kMaxRedirects = 10;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* curl = curl_easy_init();
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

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

support::Result<HttpReply> http_get_blocking(const HttpRequest& request) {
  init_curl_once();
  EasyHandle easy;
  if (!easy.curl) return support::fail("the HTTP client could not be created");
  CURL* c = easy.curl;
  Sink sink;
  sink.limit = request.body_limit;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kServiceUserAgent);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Without the protocol limits a reply could lead the client to file:// or other schemes.
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
    return support::fail("the HTTP client cannot be limited to http and https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  HttpReply reply;
  reply.status = status;
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.content_type = type;
  if (rc == CURLE_OK) {
    reply.body = std::move(sink.body);
    return reply;
  }
  // A status arrived but its body did not: the reply stands, its body is a failed read.
  if (status > 0 && (sink.too_long || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE ||
                     rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT)) {
    reply.body = support::fail(sink.too_long ? "the body is longer than " + std::to_string(request.body_limit) +
                                                   " bytes"
                                             : std::string(error[0] ? error : curl_easy_strerror(rc)));
    return reply;
  }
  return support::fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
}

boost::asio::awaitable<support::Result<HttpReply>> http_get(support::BlockingPool& pool, HttpRequest request) {
  // The job owns its own copy of the request; the lambda is a named local, since a temporary
  // with captures inside a co_await expression is destroyed twice by GCC 12.
  auto work = [owned = request] { return http_get_blocking(owned); };
  auto outcome = co_await support::await_pool_job(pool, std::move(work));
  if (!outcome) co_return support::fail(outcome.error());
  co_return std::move(*outcome);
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

std::string status_with_reason(long status) {
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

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
