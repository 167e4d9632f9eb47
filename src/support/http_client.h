// The program's one HTTP client: a GET through libcurl, one easy handle per request, run on
// the calling thread or as one job of the blocking pool. The media web services (lyrics, cover
// search) and the desktop's update check use it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support {

class BlockingPool;

// One GET: http and https (or https alone), redirects followed (at most 10, with the same
// schemes), a total time limit from sending the request until the body has been read, and a
// cap on the body.
struct HttpRequest {
  std::string url;
  std::chrono::milliseconds limit{4000};
  std::size_t body_limit = 1u << 20;
  // Request headers beside the user agent, sent as given ("accept", "application/json").
  std::vector<std::pair<std::string, std::string>> headers{};
  // The "user-agent" header; none when empty.
  std::string user_agent{};
  // Only https, for the first request and every redirect.
  bool https_only = false;
  // A PEM file of certificate authorities that replaces the system's store.
  std::optional<std::string> ca_file{};
};

struct HttpReply {
  long status = 0;
  std::optional<std::string> content_type;  // the Content-Type value as sent
  // The body, or why it could not be read: longer than the cap (announced by Content-Length,
  // then refused unread, or found while reading), or the transfer broke off after the status.
  Result<std::string> body;
  // The body was refused for its size (announced or read).
  bool body_too_long = false;
};

// The request on the calling thread; the error is the transport failure's text (the client
// could not be set up, the connection or the TLS handshake failed, no status in time, ...).
Result<HttpReply> fetch_blocking(const HttpRequest& request);

// "200 OK", "404 Not Found": the status with its canonical reason phrase, or
// "599 <unknown status code>" when it has none.
std::string http_status_text(long status);

// The request as one job of the blocking pool.
boost::asio::awaitable<Result<HttpReply>> fetch(BlockingPool& pool, HttpRequest request);

}  // namespace support
