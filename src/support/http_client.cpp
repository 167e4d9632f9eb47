#include "support/http_client.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "support/pool_job.h"

namespace support {
namespace {

constexpr long kMaxRedirects = 10;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
    if (headers) curl_slist_free_all(headers);
  }
};

struct Sink {
  CURL* curl = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
  bool announced_too_long = false;
  curl_off_t announced = -1;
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

// At the blank line that closes a response's head: a final response (not an interim one, nor
// a redirect being followed) that announces more than the cap is refused before its body is
// read.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || (status >= 300 && status < 400)) return n;
  curl_off_t length = -1;
  if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
      static_cast<std::uint64_t>(length) > sink->limit) {
    sink->announced_too_long = true;
    sink->announced = length;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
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

}  // namespace

std::string http_status_text(long status) {
  const char* reason = reason_phrase(status);
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

Result<HttpReply> fetch_blocking(const HttpRequest& request) {
  init_curl_once();
  EasyHandle easy;
  if (!easy.curl) return fail("the HTTP client could not be created");
  CURL* c = easy.curl;
  Sink sink;
  sink.curl = c;
  sink.limit = request.body_limit;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* more = curl_slist_append(easy.headers, line.c_str());
    if (!more) return fail("the HTTP client could not take the request headers");
    easy.headers = more;
  }
  if (easy.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Without the protocol limits a reply could lead the client to file:// or other schemes.
  const char* schemes = request.https_only ? "https" : "http,https";
  if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes) != CURLE_OK)
    return fail(std::string("the HTTP client cannot be limited to ") + (request.https_only ? "https" : "http and https"));
  if (request.ca_file) {
    if (curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str()) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) != CURLE_OK)
      return fail("the HTTP client cannot use the certificate authority file");
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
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
  if (sink.announced_too_long) {
    reply.body_too_long = true;
    reply.body = fail("the announced length " + std::to_string(sink.announced) + " is longer than " +
                      std::to_string(request.body_limit) + " bytes");
    return reply;
  }
  // A status arrived but its body did not: the reply stands, its body is a failed read.
  if (status > 0 && (sink.too_long || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                     rc == CURLE_OPERATION_TIMEDOUT)) {
    reply.body_too_long = sink.too_long;
    reply.body = fail(sink.too_long ? "the body is longer than " + std::to_string(request.body_limit) + " bytes"
                                    : std::string(error[0] ? error : curl_easy_strerror(rc)));
    return reply;
  }
  return fail(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
}

boost::asio::awaitable<Result<HttpReply>> fetch(BlockingPool& pool, HttpRequest request) {
  // The job owns its own copy of the request; the lambda is a named local, since a temporary
  // with captures inside a co_await expression is destroyed twice by GCC 12.
  auto work = [owned = std::move(request)] { return fetch_blocking(owned); };
  auto outcome = co_await await_pool_job(pool, std::move(work));
  if (!outcome) co_return fail(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace support
