// HTTP GET for the media web services (the synced-lyrics service and the music search), through
// the program's HTTP client (support/http_client.h) with the services' user agent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace macos_volume {
class OutputVolume;  // macos_volume/macos_volume.h
}

namespace support {
class BlockingPool;
}

namespace media {

inline constexpr const char* kServiceUserAgent = "Brisquell/0.1";
inline constexpr std::size_t kArtworkBodyLimit = 16u << 20;  // 16 MiB
inline constexpr std::size_t kReplyBodyLimit = 1u << 20;     // 1 MiB, search and lyrics replies

// One GET: http and https only (redirects too, followed), a total time limit and a body cap.
using HttpRequest = support::HttpRequest;
using HttpReply = support::HttpReply;

// The request on the calling thread, with the services' user agent when it names none; the
// error is the transport failure's text.
support::Result<HttpReply> http_get_blocking(const HttpRequest& request);

// The same as one job of the blocking pool.
boost::asio::awaitable<support::Result<HttpReply>> http_get(support::BlockingPool& pool, HttpRequest request);

// Query values as HTML forms write them: space → "+", A-Z a-z 0-9 * - . _ kept, every other
// byte → "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// "200 OK", "404 Not Found", "500 Internal Server Error": the status with its canonical reason
// phrase, or only the number when it has none.
std::string status_with_reason(long status);

// The base address of a web service: an http or https URL, with one trailing "/" dropped, to
// which paths such as "/api/get?..." are appended. None for anything else.
std::optional<std::string> service_base_url(std::string_view value);

// The two web services the media feature reaches. An absent base fails every request to that
// service like a transport failure.
struct WebServices {
  std::optional<std::string> lyrics_base;
  std::optional<std::string> search_base;

  // ORBALUNE_LYRICS_BASE_URL (default "https://lrclib.net") and ORBALUNE_MUSIC_SEARCH_BASE_URL
  // (default "https://itunes.apple.com"); a value that is not an http or https URL is logged
  // once and leaves that service absent.
  static WebServices from_environment();
};

// What the media tasks (readings, lyrics lookups, artwork searches) run on: the runtime's
// executor, the blocking pool their requests go to, the web services and the output volume
// the media feature started (a reading carries its percentage).
struct MediaServices {
  boost::asio::any_io_executor executor;
  std::shared_ptr<support::BlockingPool> blocking;
  WebServices web;
  std::shared_ptr<const macos_volume::OutputVolume> volume;
};

}  // namespace media
