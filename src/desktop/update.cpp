#include "desktop/update.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "platform/process.h"
#include "support/http_client.h"
#include "support/json.h"

#ifndef ORBALUNE_PRODUCT_SITE
#define ORBALUNE_PRODUCT_SITE ""
#endif

namespace desktop_update {
namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Two numeric identifiers of any length: by value, written without leading zeros.
int compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const auto sa = strip(a), sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (const int c = sign(sa.compare(sb)); c != 0) return c;
  // The same value: fewer leading zeros first, so the order stays total.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Dot-separated identifiers: numeric ones by value and below alphanumeric ones, alphanumeric
// ones in ASCII order; a list that is a prefix of the other comes first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c = 0;
    if (na && nb)
      c = compare_numeric(a[i], b[i]);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = sign(a[i].compare(b[i]));
    if (c != 0) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- Strict reading of the manifest ----

std::string field(std::string_view key) { return "field \"" + std::string(key) + "\""; }

support::Status exact_keys(const json& object, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return support::fail(std::string(where) + ": expected an object");
  for (const auto& [key, _] : object.items())
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return support::fail("unknown " + field(key) + " in " + std::string(where));
  for (std::string_view key : keys)
    if (!object.contains(key)) return support::fail("missing " + field(key) + " in " + std::string(where));
  return {};
}

support::Result<std::string> string_field(const json& object, std::string_view key) {
  const json& v = object.at(std::string(key));
  if (!v.is_string()) return support::fail(field(key) + ": expected a string");
  return v.get<std::string>();
}

support::Result<std::uint8_t> schema_version(const json& object) {
  const json& v = object.at("schemaVersion");
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  return support::fail(field("schemaVersion") + ": expected an integer from 0 to 255");
}

support::Result<ReleaseChannel> read_channel(const json& object, std::string_view key) {
  const json& v = object.at(std::string(key));
  if (auto ok = exact_keys(v, key, {"latestVersion", "minimumSupportedVersion"}); !ok) return support::fail(ok.error());
  auto latest = string_field(v, "latestVersion");
  if (!latest) return support::fail(latest.error());
  auto minimum = string_field(v, "minimumSupportedVersion");
  if (!minimum) return support::fail(minimum.error());
  return ReleaseChannel{std::move(*latest), std::move(*minimum)};
}

struct ManifestHead {
  std::uint8_t schema = 0;
  std::string published_at;
};

// The strict JSON document and its two common fields, read before anything is judged.
support::Result<std::pair<json, ManifestHead>> read_head(std::string_view body, std::string_view where,
                                                         std::initializer_list<std::string_view> keys) {
  auto parsed = support::parse_json_strict(body);
  if (!parsed) return support::fail(parsed.error());
  if (auto ok = exact_keys(*parsed, where, keys); !ok) return support::fail(ok.error());
  ManifestHead head;
  auto schema = schema_version(*parsed);
  if (!schema) return support::fail(schema.error());
  head.schema = *schema;
  auto published = string_field(*parsed, "publishedAt");
  if (!published) return support::fail(published.error());
  head.published_at = std::move(*published);
  return std::pair{std::move(*parsed), std::move(head)};
}

bool valid_published_at(std::string_view text) { return !text.empty() && text.size() <= 64; }

constexpr std::string_view kViGEmBusReleases = "https://github.com/ViGEm/ViGEmBus/releases/latest";
constexpr std::string_view kAppleDevicesStore = "ms-windows-store://pdp/?ProductId=9NP83LWLPZ9K";

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    start = dot + 1;
  }
  if (pre) {
    auto ids = parse_identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = parse_identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (const int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

std::string_view channel_name(Channel channel) {
  switch (channel) {
    case Channel::macos: return "macos";
    case Channel::linux: return "linux";
    case Channel::windows_standalone: return "windowsStandalone";
    case Channel::windows_standalone_x86: return "windowsStandaloneX86";
    case Channel::windows_store: return "windowsStore";
  }
  return "macos";
}

nlohmann::ordered_json to_json(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["currentVersion"] = s.current_version;
  j["latestVersion"] = s.latest_version;
  j["minimumSupportedVersion"] = s.minimum_supported_version;
  j["channel"] = std::string(channel_name(s.channel));
  j["updateAvailable"] = s.update_available;
  j["updateRequired"] = s.update_required;
  j["publishedAt"] = s.published_at;
  return j;
}

support::Result<UpdateStatus> evaluate_release(std::string_view current_version, Channel channel,
                                               std::string_view published_at, const ReleaseChannel& release) {
  const auto current = parse_version(current_version);
  if (!current) return support::fail("invalid installed version");
  const auto latest = parse_version(release.latest_version);
  if (!latest) return support::fail("invalid latest version");
  const auto minimum = parse_version(release.minimum_supported_version);
  if (!minimum) return support::fail("invalid minimum supported version");
  if (compare(*minimum, *latest) > 0) return support::fail("minimum supported version exceeds latest version");
  UpdateStatus s;
  s.current_version = std::string(current_version);
  s.latest_version = release.latest_version;
  s.minimum_supported_version = release.minimum_supported_version;
  s.channel = channel;
  s.update_available = compare(*current, *latest) < 0;
  s.update_required = compare(*current, *minimum) < 0;
  s.published_at = std::string(published_at);
  return s;
}

support::Result<UpdateStatus> evaluate_manifest(std::string_view current_version, Channel channel,
                                                std::string_view body) {
  auto head = read_head(body, "update manifest", {"schemaVersion", "publishedAt", "channels"});
  if (!head) return support::fail("invalid update information: " + head.error());
  const json& channels = head->first.at("channels");
  if (auto ok = exact_keys(channels, "channels", {"macos", "windowsStandalone", "windowsStandaloneX86", "windowsStore"});
      !ok)
    return support::fail("invalid update information: " + ok.error());
  std::vector<std::pair<Channel, ReleaseChannel>> read;
  for (Channel c : {Channel::macos, Channel::windows_standalone, Channel::windows_standalone_x86, Channel::windows_store}) {
    auto release = read_channel(channels, channel_name(c));
    if (!release) return support::fail("invalid update information: " + release.error());
    read.emplace_back(c, std::move(*release));
  }
  if (head->second.schema != 1) return support::fail("unsupported update information version");
  if (!valid_published_at(head->second.published_at)) return support::fail("invalid update publication date");
  if (channel == Channel::linux) return support::fail("Linux update information uses its dedicated manifest");
  for (const auto& [c, release] : read)
    if (c == channel) return evaluate_release(current_version, channel, head->second.published_at, release);
  return support::fail("Linux update information uses its dedicated manifest");
}

support::Result<UpdateStatus> evaluate_linux_manifest(std::string_view current_version, std::string_view body) {
  auto head = read_head(body, "Linux update manifest", {"schemaVersion", "publishedAt", "linux"});
  if (!head) return support::fail("invalid Linux update information: " + head.error());
  auto release = read_channel(head->first, "linux");
  if (!release) return support::fail("invalid Linux update information: " + release.error());
  if (head->second.schema != 1) return support::fail("unsupported Linux update information version");
  if (!valid_published_at(head->second.published_at)) return support::fail("invalid Linux update publication date");
  return evaluate_release(current_version, Channel::linux, head->second.published_at, *release);
}

Settings Settings::from_environment() {
  Settings s;
  const char* site = std::getenv("ORBALUNE_PRODUCT_SITE");
  s.site = std::string(site ? site : ORBALUNE_PRODUCT_SITE);
  if (const char* ca = std::getenv("ORBALUNE_UPDATE_CA_FILE"); ca && *ca) s.ca_file = std::string(ca);
  return s;
}

support::Result<std::string> site_address(const Settings& settings) {
  if (!settings.site || settings.site->empty()) return support::fail("no product site address is set");
  std::string site = *settings.site;
  constexpr std::string_view kScheme = "https://";
  bool https = site.size() > kScheme.size();
  for (std::size_t i = 0; https && i < kScheme.size(); ++i)
    https = (site[i] >= 'A' && site[i] <= 'Z' ? static_cast<char>(site[i] - 'A' + 'a') : site[i]) == kScheme[i];
  const bool clean = std::none_of(site.begin(), site.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || c == '?' || c == '#' || c == '\\';
  });
  if (!https || !clean || site[kScheme.size()] == '/') return support::fail("the product site address must be an https address");
  if (site.back() == '/') site.pop_back();
  return site;
}

support::Result<UpdateStatus> check(const Settings& settings, std::string_view current_version) {
  auto site = site_address(settings);
  if (!site) return support::fail("could not initialize update check: " + site.error());
  support::HttpRequest request;
  request.url = *site + "/desktop-release.json";
  request.limit = settings.limit;
  request.body_limit = kManifestLimit;
  request.headers = {{"accept", "application/json"}};
  request.user_agent = "Orbalune/" + std::string(current_version);
  request.https_only = true;
  request.ca_file = settings.ca_file;
  auto reply = support::fetch_blocking(request);
  if (!reply) return support::fail("could not retrieve update information: " + reply.error());
  if (reply->status >= 400)
    return support::fail("update service returned an error: HTTP status " + support::http_status_text(reply->status));
  if (reply->body_too_long) return support::fail("update information is unexpectedly large");
  if (!reply->body) return support::fail("could not read update information: " + reply->body.error());
  return evaluate_manifest(current_version, Channel::macos, *reply->body);
}

support::Status open_external_url(const std::string& address, std::string_view label) {
  const std::vector<std::string> args{address};
  if (auto started = platform::process::start("/usr/bin/open", args); !started)
    return support::fail("could not open " + std::string(label) + ": " + started.error());
  return {};
}

support::Status open_destination(const Settings& settings, Destination destination) {
  struct Page {
    std::string_view label;
    std::string_view path;  // after the site; empty for the outside pages
    std::string_view outside;
  };
  Page page;
  switch (destination) {
    case Destination::releases: page = {"update destination", "/#releases", {}}; break;
    case Destination::usb_setup_guide: page = {"USB setup guide", "/guides.html?usbPlatform=macos", {}}; break;
    case Destination::windows_setup_guide: page = {"Windows setup guide", "/guides.html#windows", {}}; break;
    case Destination::windows_second_screen:
      page = {"Windows Second Screen experimental guide", "/guides.html#windows-second-screen", {}};
      break;
    case Destination::vigembus_download: page = {"ViGEmBus gamepad driver download", {}, kViGEmBusReleases}; break;
    case Destination::apple_devices_store: page = {"Apple Devices in Microsoft Store", {}, kAppleDevicesStore}; break;
  }
  if (!page.outside.empty()) return open_external_url(std::string(page.outside), page.label);
  auto site = site_address(settings);
  if (!site) return support::fail("could not open " + std::string(page.label) + ": " + site.error());
  return open_external_url(*site + std::string(page.path), page.label);
}

}  // namespace desktop_update
