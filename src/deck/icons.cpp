// Button pictures: any image fitted into a transparent 512 x 512 PNG, stored in deck-icons and
// served from the asset map.
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "deck/deck.h"
#include "server/asset_files.h"
#include "server/config.h"
#include "support/image.h"
#include "support/private_file.h"
#include "support/utf8.h"
#include "transport_security/identity.h"

namespace deck {
namespace {

constexpr const char* kPng = "image/png";

// What a button picture may be: at most kMaxIconSide pixels a side.
constexpr support::image::DecodeLimits kIconLimits{
    .max_side = kMaxIconSide, .max_pixels = std::uint64_t{kMaxIconSide} * kMaxIconSide};

std::string decoder_error() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown image format";
}

// The size a PNG header declares, for pictures the decoder refuses to look at because of it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::span<const std::uint8_t> image) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (image.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), image.begin()) ||
      !std::equal(image.begin() + 12, image.begin() + 16, "IHDR"))
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{image[at]} << 24) | (std::uint32_t{image[at + 1]} << 16) | (std::uint32_t{image[at + 2]} << 8) |
           image[at + 3];
  };
  return std::pair{be32(16), be32(20)};
}

// Whether the header declares a side above kMaxIconSide, read without decoding the picture
// (by hand for a PNG header the decoder refuses to look at); the decoder's reason otherwise.
bool declares_too_large(std::span<const std::uint8_t> image, std::string* reason = nullptr) {
  int w = 0, h = 0, channels = 0;
  if (stbi_info_from_memory(image.data(), static_cast<int>(image.size()), &w, &h, &channels))
    return w > kMaxIconSide || h > kMaxIconSide;
  if (reason) *reason = decoder_error();
  auto declared = png_header_size(image);
  return declared && (declared->first > kMaxIconSide || declared->second > kMaxIconSide);
}

// The header's size, read without decoding the picture; an error when it is not a picture or
// a side is above 4096 pixels.
support::Status check_header(std::span<const std::uint8_t> image) {
  std::string reason;
  if (declares_too_large(image, &reason)) return support::fail("application icon dimensions are too large");
  if (!reason.empty()) return support::fail("application icon could not be decoded: " + reason);
  return {};
}

// The picture as RGBA, decoded through the program's picture gate when there is one.
support::Result<support::image::DecodedRgba> decode_icon(std::span<const std::uint8_t> image, support::PictureGate* gate) {
  auto decoded = support::image::decode_picture(image, kIconLimits, gate, support::image::Channels::rgba);
  if (decoded) return decoded;
  constexpr std::string_view kDecoderWord = "picture ";
  std::string why = decoded.error();
  if (why.starts_with(kDecoderWord)) why.replace(0, kDecoderWord.size(), "application icon ");
  return support::fail(why);
}

// The side that keeps the aspect ratio: round(side * target / reference), halves up, at least 1.
int scaled_side(int side, int target, int reference) {
  const long long numerator = 2LL * side * target + reference;
  const long long value = numerator / (2LL * reference);
  return value < 1 ? 1 : static_cast<int>(value);
}

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// What a preferred name must be to be used as it is (the asset route's file-name test).
bool acceptable_name(const std::optional<std::string>& name) {
  return name && name->size() >= 9 && is_icon_file_id(*name);
}

class IconFiles final : public server::AssetFiles {
 public:
  std::optional<server::Asset> read(std::string_view asset_id) const override {
    if (!is_icon_file_id(asset_id)) return std::nullopt;
    auto dir = icon_dir();
    if (!dir) return std::nullopt;
    auto bytes = support::read_file_bytes(*dir / asset_id, kMaxIconInputBytes);
    // A file someone put there is held to the size of a button picture before anything
    // decodes it (only its header is read here).
    if (!bytes || declares_too_large(*bytes)) return std::nullopt;
    return server::Asset{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)), kPng};
  }
};

}  // namespace

std::optional<std::filesystem::path> icon_dir() {
  auto dir = server::config_dir();
  if (!dir) return std::nullopt;
  return *dir / kIconDirName;
}

bool is_icon_file_id(std::string_view id) {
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

std::shared_ptr<server::AssetFiles> icon_files() { return std::make_shared<IconFiles>(); }


support::Result<std::vector<std::uint8_t>> normalize_icon(std::span<const std::uint8_t> image, support::PictureGate* gate) {
  if (image.empty() || image.size() > kMaxIconInputBytes) return support::fail("application icon is empty or too large");
  if (auto header = check_header(image); !header) return support::fail(header.error());
  auto pixels = decode_icon(image, gate);
  if (!pixels) return support::fail(pixels.error());
  const int w = static_cast<int>(pixels->width()), h = static_cast<int>(pixels->height());
  if (w > kMaxIconSide || h > kMaxIconSide || w < 1 || h < 1)
    return support::fail("application icon dimensions are too large");

  const int sw = w >= h ? kIconSide : scaled_side(w, kIconSide, h);
  const int sh = w >= h ? scaled_side(h, kIconSide, w) : kIconSide;
  std::vector<unsigned char> scaled(static_cast<std::size_t>(sw) * sh * 4);
  if (!stbir_resize_uint8_generic(pixels->view().pixels.data(), w, h, 0, scaled.data(), sw, sh, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_BOX, STBIR_COLORSPACE_LINEAR, nullptr))
    return support::fail("application icon could not be encoded: the picture could not be scaled");

  std::vector<unsigned char> canvas(static_cast<std::size_t>(kIconSide) * kIconSide * 4, 0);
  const int x0 = (kIconSide - sw) / 2;
  const int y0 = (kIconSide - sh) / 2;
  for (int y = 0; y < sh; ++y)
    std::copy_n(scaled.data() + static_cast<std::size_t>(y) * sw * 4, static_cast<std::size_t>(sw) * 4,
                canvas.data() + (static_cast<std::size_t>(y0 + y) * kIconSide + x0) * 4);

  std::vector<std::uint8_t> png;
  if (!stbi_write_png_to_func(append_bytes, &png, kIconSide, kIconSide, 4, canvas.data(), kIconSide * 4) || png.empty())
    return support::fail("application icon could not be encoded: the PNG writer failed");
  return png;
}

std::string icon_file_name(std::span<const std::uint8_t> png, const std::optional<std::string>& preferred) {
  if (acceptable_name(preferred)) return *preferred;
  return "app-icon-" + transport_security::hex_sha256(png).substr(0, 24) + ".png";
}

support::Result<std::string> store_custom_deck_icon(const server::CompanionState& state,
                                                    std::span<const std::uint8_t> image,
                                                    std::optional<std::string> preferred_name,
                                                    support::PictureGate* gate) {
  auto png = normalize_icon(image, gate);
  if (!png) return support::fail(png.error());
  std::string name = icon_file_name(*png, preferred_name);
  auto dir = icon_dir();
  if (!dir) return support::fail("configuration directory unavailable");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return support::fail("could not create deck icon directory: " + ec.message());
  if (auto written = support::write_private_file(*dir / name, std::span<const std::uint8_t>(*png)); !written)
    return support::fail("could not save deck icon: " + written.error());
  server::Asset asset{std::make_shared<const std::vector<std::uint8_t>>(std::move(*png)), kPng};
  {
    auto model = state.lock_model();
    model->assets.insert_or_assign(name, std::move(asset));
  }
  return name;
}

support::Result<std::string> store_deck_icon(const server::CompanionState& state, std::span<const std::uint8_t> image,
                                             support::PictureGate* gate) {
  return store_custom_deck_icon(state, image, std::nullopt, gate);
}

std::vector<std::pair<std::string, server::Asset>> read_deck_icons(support::PictureGate* gate) {
  std::vector<std::pair<std::string, server::Asset>> icons;
  auto dir = icon_dir();
  if (!dir) return icons;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec);
  if (ec) return icons;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return icons;
    std::string name = support::utf8_lossy(it->path().filename().string());
    if (name.size() <= 8 || !name.starts_with("app-icon-") || !name.ends_with(".png")) continue;
    auto bytes = support::read_file_bytes(it->path(), kMaxIconInputBytes);
    if (!bytes || bytes->empty()) continue;
    if (!check_header(*bytes)) continue;
    if (!decode_icon(*bytes, gate)) continue;
    icons.emplace_back(std::move(name),
                       server::Asset{std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes)), kPng});
  }
  return icons;
}

void remove_stale_deck_temporaries() {
  auto config = server::config_dir();
  if (!config) return;
  support::remove_stale_temporaries(*config / kProfilesFile);
  if (auto dir = icon_dir()) {
    support::remove_stale_temporaries_in(
        *dir, [](std::string_view stem) { return is_icon_file_id(std::string(stem) + ".png"); });
  }
}

}  // namespace deck
