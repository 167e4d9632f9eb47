#include "deck_actions/application_chooser.h"

#include <glib.h>
extern "C" {  // the header has no C++ guard
#include <icns.h>
}
#include <plist/plist.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "platform/openpanel.h"
#include "support/private_file.h"

namespace deck_actions {
namespace {

namespace fs = std::filesystem;

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// The text with invalid UTF-8 replaced by U+FFFD.
std::string utf8_text(std::string_view s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid ? valid : "");
  g_free(valid);
  return out;
}

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// CFBundleIconFile of the bundle's Info.plist (XML or binary), trimmed; none when absent,
// empty or unreadable.
std::optional<std::string> plist_icon_name(const fs::path& bundle) {
  auto text = support::read_file(bundle / "Contents" / "Info.plist");
  if (!text || text->empty() || text->size() > 0xFFFFFFFFu) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(text->data(), static_cast<std::uint32_t>(text->size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, "CFBundleIconFile");
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(item, &value);
  if (!value) return std::nullopt;
  std::string name(trim(value));
  std::free(value);
  if (name.empty()) return std::nullopt;
  return name;
}

// The first file of the directory whose extension is exactly "icns", by name.
std::optional<std::string> first_icns(const fs::path& resources) {
  std::error_code ec;
  fs::directory_iterator it(resources, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    if (entry.path().extension() == ".icns") names.push_back(entry.path().filename().string());
  }
  if (names.empty()) return std::nullopt;
  return *std::min_element(names.begin(), names.end());
}

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::string application_display_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string stem = fs::path(std::string(path)).stem().string();
  if (stem.empty() || trim(stem).empty() || !is_utf8(stem)) return "Application";
  return stem;
}

std::optional<fs::path> application_icon_file(const fs::path& bundle) {
  const fs::path resources = bundle / "Contents" / "Resources";
  std::optional<std::string> name = plist_icon_name(bundle);
  if (!name) name = first_icns(resources);
  if (!name) return std::nullopt;
  fs::path icon = resources / *name;
  if (fs::path(*name).extension().empty()) icon += ".icns";
  if (!names_regular_file(icon)) return std::nullopt;
  return icon;
}

std::optional<std::vector<std::uint8_t>> icns_to_png(const fs::path& icns) {
  icns_set_print_errors(0);
  // Read through the program's file reader (a FIFO under the name is refused, not waited on);
  // the library reads the bytes from a stream over memory.
  auto bytes = support::read_file(icns);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(bytes->data(), bytes->size(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  icns_family_t* family = nullptr;
  if (icns_read_family_from_file(file.get(), &family) != ICNS_STATUS_OK || !family) return std::nullopt;
  std::unique_ptr<icns_family_t, void (*)(void*)> owned(family, std::free);

  // The largest image element of the family.
  icns_type_t best = ICNS_NULL_DATA;
  std::uint64_t best_area = 0;
  const auto* base = reinterpret_cast<const std::uint8_t*>(family);
  std::size_t offset = sizeof(icns_type_t) + sizeof(icns_size_t);
  while (offset + sizeof(icns_type_t) + sizeof(icns_size_t) <= static_cast<std::size_t>(family->resourceSize)) {
    const auto* element = reinterpret_cast<const icns_element_t*>(base + offset);
    if (static_cast<std::size_t>(element->elementSize) < sizeof(icns_type_t) + sizeof(icns_size_t)) break;
    icns_icon_info_t info = icns_get_image_info_for_type(element->elementType);
    const std::uint64_t area = std::uint64_t{info.iconWidth} * info.iconHeight;
    if (info.isImage && area > best_area) {
      best = element->elementType;
      best_area = area;
    }
    offset += element->elementSize;
  }
  if (best == ICNS_NULL_DATA) return std::nullopt;

  icns_image_t image{};
  if (icns_get_image32_with_mask_from_family(family, best, &image) != ICNS_STATUS_OK) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> png;
  if (image.imageData && image.imageChannels == 4 && image.imagePixelDepth == 8 && image.imageWidth > 0 &&
      image.imageHeight > 0 && image.imageDataSize >= std::uint64_t{image.imageWidth} * image.imageHeight * 4) {
    std::vector<std::uint8_t> out;
    const int w = static_cast<int>(image.imageWidth), h = static_cast<int>(image.imageHeight);
    if (stbi_write_png_to_func(append_bytes, &out, w, h, 4, image.imageData, w * 4) && !out.empty())
      png = std::move(out);
  }
  icns_free_image(&image);
  return png;
}

support::Result<std::optional<ApplicationSelection>> choose_application() {
  using Kind = platform::openpanel::Choice::Kind;
  auto choice = platform::openpanel::choose_application(kApplicationChooserPrompt);
  if (!choice) return support::fail("could not open the application chooser: " + choice.error());
  if (choice->kind == Kind::cancelled) return std::nullopt;
  if (choice->kind == Kind::failed) {
    const std::string text = utf8_text(choice->text);
    if (text.find("User canceled") != std::string::npos || text.find("-128") != std::string::npos) return std::nullopt;
    return support::fail("application chooser failed: " + std::string(trim(text)));
  }
  std::string path(trim(choice->text));
  if (path.empty()) return std::nullopt;

  ApplicationSelection selection;
  selection.display_name = application_display_name(path);
  if (auto icon = application_icon_file(fs::path(path))) selection.icon_png = icns_to_png(*icon);
  selection.path = std::move(path);
  return std::optional<ApplicationSelection>(std::move(selection));
}

}  // namespace deck_actions
