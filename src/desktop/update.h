// The update check and the product's web pages. The release manifest is a small JSON document on
// the product site; it says which version is the latest and which is the oldest still supported,
// per desktop edition. All product addresses derive from one base address: the build setting
// ORBALUNE_PRODUCT_SITE (empty by default), which the environment variable of the same name
// overrides. It must be an https address; without one nothing is fetched and nothing is opened.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace desktop_update {

// ---- Semantic versions (SemVer 2.0.0) --------------------------------------------------------

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};

// major.minor.patch with an optional "-pre.release" and "+build.metadata": numbers without
// leading zeros (a lone "0" is fine), identifiers of ASCII letters, digits and "-", none empty,
// numeric pre-release identifiers without leading zeros. No "v" prefix, no part left out.
std::optional<Version> parse_version(std::string_view text);

// SemVer precedence (pre-release below its release), then build metadata as the tie-break (none
// first): negative, zero or positive.
int compare(const Version& a, const Version& b);

// ---- The manifest ----------------------------------------------------------------------------

enum class Channel { macos, linux, windows_standalone, windows_standalone_x86, windows_store };
std::string_view channel_name(Channel channel);

struct ReleaseChannel {
  std::string latest_version;
  std::string minimum_supported_version;
};

struct UpdateStatus {
  std::string current_version;
  std::string latest_version;
  std::string minimum_supported_version;
  Channel channel = Channel::macos;
  bool update_available = false;
  bool update_required = false;
  std::string published_at;
};

// {"currentVersion","latestVersion","minimumSupportedVersion","channel","updateAvailable",
//  "updateRequired","publishedAt"} in this order.
nlohmann::ordered_json to_json(const UpdateStatus& status);

// "invalid installed version", "invalid latest version", "invalid minimum supported version"
// (checked in that order), "minimum supported version exceeds latest version".
support::Result<UpdateStatus> evaluate_release(std::string_view current_version, Channel channel,
                                               std::string_view published_at, const ReleaseChannel& release);

// The manifest {"schemaVersion","publishedAt","channels":{"macos","windowsStandalone",
// "windowsStandaloneX86","windowsStore"}} read strictly (every key required, no other key at any
// level, no key twice). Errors: "invalid update information: " and the reader's reason,
// "unsupported update information version", "invalid update publication date", "Linux update
// information uses its dedicated manifest", or those of evaluate_release.
support::Result<UpdateStatus> evaluate_manifest(std::string_view current_version, Channel channel,
                                                std::string_view body);
// {"schemaVersion","publishedAt","linux"}, with the sentences of the Linux manifest.
support::Result<UpdateStatus> evaluate_linux_manifest(std::string_view current_version, std::string_view body);

// ---- Fetching it -----------------------------------------------------------------------------

inline constexpr std::size_t kManifestLimit = 16'384;
inline constexpr auto kCheckLimit = std::chrono::seconds(6);

struct Settings {
  // The product site as configured (build setting, or the environment over it); none or empty
  // when no address is set.
  std::optional<std::string> site;
  // ORBALUNE_UPDATE_CA_FILE: a PEM file that replaces the certificate store.
  std::optional<std::string> ca_file;
  // From sending the request until the body has been read.
  std::chrono::milliseconds limit = kCheckLimit;

  static Settings from_environment();
};

// The site's base address without a trailing "/": "no product site address is set", or "the
// product site address must be an https address".
support::Result<std::string> site_address(const Settings& settings);

// Blocking: GET {site}/desktop-release.json (https only, at most 10 redirects), "accept:
// application/json", "user-agent: Orbalune/{current}", and the macOS channel of its manifest.
// Errors: "could not initialize update check: ...", "could not retrieve update information: ...",
// "update service returned an error: ...", "update information is unexpectedly large" (announced
// or read past 16,384 bytes), "could not read update information: ...", and the manifest's.
support::Result<UpdateStatus> check(const Settings& settings, std::string_view current_version);

// ---- The product's pages ---------------------------------------------------------------------

// Starts the system's "open" with the address without waiting; "could not open {label}: " and
// the reason when it cannot start.
support::Status open_external_url(const std::string& address, std::string_view label);

enum class Destination {
  releases,                 // site + "/#releases"
  usb_setup_guide,          // site + "/guides.html?usbPlatform=macos"
  windows_setup_guide,      // site + "/guides.html#windows"
  windows_second_screen,    // site + "/guides.html#windows-second-screen"
  vigembus_download,        // the gamepad driver's latest release
  apple_devices_store,      // the store page of Apple Devices
};

// Opens the destination; the product pages need the site ("could not open {label}: no product
// site address is set").
support::Status open_destination(const Settings& settings, Destination destination);

}  // namespace desktop_update
