#include "server_net/http_message.h"

#include "support/json.h"

namespace server {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t request_head_end(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view::npos : end + 4;
}

void mask_header_control_bytes(std::span<char> head) {
  std::string_view text(head.data(), head.size());
  size_t first_line_end = text.find("\r\n");
  if (first_line_end == std::string_view::npos) return;
  for (size_t i = first_line_end + 2; i < head.size(); ++i) {
    auto b = static_cast<unsigned char>(head[i]);
    if (b == '\r' && i + 1 < head.size() && head[i + 1] == '\n') {
      ++i;  // a line's end
      continue;
    }
    if ((b < 0x20 && b != '\t') || b == 0x7F) head[i] = static_cast<char>(0x80);
  }
}

void HttpHeaders::set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string PeerAddress::text() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

HttpResponse HttpResponse::bare(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::json(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = support::dump_compact(body);
  return r;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace server
