// Requests and responses as the companion's route handlers see them. Plain data: no Beast or
// Asio types, so route owners can include this anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace server {

// Header fields in arrival order; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Where the request head at the start of `bytes` ends: the offset just past the blank line
// that closes it, or npos while it is incomplete.
std::size_t request_head_end(std::string_view bytes);

// Makes a complete request head readable to a strict HTTP reader without changing what any
// header of ours accepts: in the header lines (after the request line), every control byte
// other than tab and the CR LF ending a line becomes 0x80, a byte outside visible ASCII like
// the one it replaces. A header whose value held one is then read as the unreadable value it
// is, instead of the whole request going unanswered. The request line is left as it came.
void mask_header_control_bytes(std::span<char> head);

// The address of a connected peer, as the listener saw it.
struct PeerAddress {
  std::string ip;  // "192.168.1.20", "::1", "::ffff:127.0.0.1"
  std::uint16_t port = 0;
  // "192.168.1.20:5000" or "[::1]:5000".
  std::string text() const;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request line's target as sent
  std::string path;    // the target's path, still percent-encoded
  std::optional<std::string> query;      // after "?", without it; present even when empty
  std::optional<std::string> authority;  // only for an absolute-form target
  HttpHeaders headers;
  std::string body;
  std::optional<PeerAddress> peer;
  bool tls = false;

  // Filled by the router.
  std::map<std::string, std::string, std::less<>> params;  // path parameters, percent-decoded
  std::optional<std::string> query_token;                // the `token` query parameter (routes that read it)
  std::optional<nlohmann::json> json;                    // the body of a JSON route, parsed
};

class WsSocket;

// What the server does with an upgraded connection: runs this on the connection's own task.
// Declared in ws_socket.h; kept as an opaque shared function here.
struct WsUpgrade;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Set by a WebSocket route that accepts the upgrade: the server answers 101 and hands the
  // connection over.
  std::shared_ptr<WsUpgrade> upgrade;

  // A status with no body and no headers of its own.
  static HttpResponse bare(int status);
  // A status with a compact JSON body ("content-type: application/json").
  static HttpResponse json(int status, const nlohmann::json& body);
  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

}  // namespace server
