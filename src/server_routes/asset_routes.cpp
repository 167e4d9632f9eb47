// GET /assets/{asset_id} and GET /assets/{asset_id}/blackberry: images of the model's asset
// map (artwork, deck icons) for paired devices, the second one as a 96 by 96 PNG thumbnail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/config.h"
#include "server/feature.h"
#include "support/blocking_pool.h"
#include "server_net/http_policy.h"
#include "server_routes/server_routes.h"
#include "support/log.h"

namespace server {
namespace {

constexpr std::string_view kAssetTag = "[asset] ";
constexpr const char* kCacheControl = "private, max-age=86400";
constexpr const char* kDeckIconDirName = "deck-icons";

std::optional<std::filesystem::path> deck_icon_dir_of(const CompanionRouteServices& services) {
  if (services.deck_icon_dir) return services.deck_icon_dir();
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / kDeckIconDirName;
}

// The bytes of a regular file of at most kMaxDeckIconFileBytes; none on any failure. Opened
// without waiting, so a FIFO or device placed under an icon's name cannot stall the caller.
std::optional<std::vector<std::uint8_t>> read_icon_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxDeckIconFileBytes) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > kMaxDeckIconFileBytes) return std::nullopt;  // grew while being read
  }
  return bytes;
}

bool accepted(const Model& model, const std::optional<std::string>& token) {
  return token && model.devices_by_token.contains(*token);
}

std::string asset_id_of(const HttpRequest& req) {
  auto it = req.params.find("asset_id");
  return it == req.params.end() ? std::string() : it->second;
}

HttpResponse image_reply(std::string content_type, const std::vector<std::uint8_t>& bytes) {
  if (!visible_ascii(content_type)) return HttpResponse::bare(500);
  HttpResponse r;
  r.status = 200;
  r.headers.set("content-type", std::move(content_type));
  r.headers.set("cache-control", kCacheControl);
  r.body.assign(bytes.begin(), bytes.end());
  return r;
}

HttpResponse serve_asset(const CompanionState& state, const CompanionRouteServices& services, const std::string& id,
                         const std::optional<std::string>& token) {
  std::optional<Asset> found;
  {
    auto model = state.lock_model();
    if (!accepted(*model, token)) {
      support::log_line(kAssetTag, "unauthorized request for " + support::escape(id));
      return HttpResponse::bare(401);
    }
    if (auto it = model->assets.find(id); it != model->assets.end()) {
      found = it->second;
    } else if (is_deck_icon_file_id(id)) {
      // Read under the lock, so a second request for the same icon finds it stored.
      if (auto dir = deck_icon_dir_of(services)) {
        if (auto bytes = read_icon_file(*dir / id)) {
          Asset icon{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)), "image/png"};
          model->assets[id] = icon;
          found = std::move(icon);
        }
      }
    }
  }
  if (found && found->data) return image_reply(found->content_type, *found->data);
  support::log_line(kAssetTag, "asset not found for " + support::escape(id));
  return HttpResponse::json(404, support::json{{"error", "asset_not_found"}});
}

}  // namespace

std::optional<std::string> asset_request_token(const HttpRequest& request) {
  if (auto value = request.headers.get("authorization")) {
    constexpr std::string_view scheme = "Bearer ";
    if (visible_ascii(*value) && value->starts_with(scheme)) return std::string(value->substr(scheme.size()));
  }
  return request.query_token;
}

bool is_deck_icon_file_id(std::string_view id) {
  if (!id.starts_with("app-icon-") || !id.ends_with(".png")) return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F) return false;
  // C1 controls (U+0080..U+009F) in UTF-8 are 0xC2 0x80..0x9F.
  for (std::size_t i = 0; i + 1 < id.size(); ++i)
    if (static_cast<unsigned char>(id[i]) == 0xC2 && static_cast<unsigned char>(id[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(id[i + 1]) >= 0x80)
      return false;
  return true;
}

HttpHandler asset_handler(const CompanionState& state, CompanionRouteServices services) {
  return sync_handler([state, services = std::move(services)](HttpRequest& req) {
    return serve_asset(state, services, asset_id_of(req), asset_request_token(req));
  });
}

HttpHandler blackberry_asset_handler(const RunContext& ctx, CompanionRouteServices services) {
  return [state = ctx.state, blocking = ctx.blocking,
          services = std::move(services)](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    const std::string id = asset_id_of(req);
    const auto token = asset_request_token(req);
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    int refusal = 0;
    {
      auto model = state.lock_model();
      if (!accepted(*model, token)) {
        refusal = 401;
      } else if (auto it = model->assets.find(id); it == model->assets.end() || !it->second.data) {
        refusal = 404;
      } else {
        data = it->second.data;
      }
    }
    if (refusal != 0) co_return HttpResponse::bare(refusal);

    auto thumbnail = services.blackberry_thumbnail;
    auto work = [thumbnail, data]() -> std::optional<std::vector<std::uint8_t>> {
      if (!thumbnail) return std::nullopt;
      return thumbnail(std::span<const std::uint8_t>(*data));
    };
    auto outcome = co_await support::run_blocking(*blocking, work);
    if (!outcome || !*outcome) co_return HttpResponse::bare(415);
    co_return image_reply("image/png", **outcome);
  };
}

}  // namespace server
