#include "platform/nowplaying.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/journal.h"
#include "platform/sim.h"

namespace platform::nowplaying {
namespace {

std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(clean.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock keeps the padding's zero bytes.
  if (!clean.empty() && clean.back() == '=') --size;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

template <class T>
std::optional<T> field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (it->is_number()) return it->get<double>();
  } else {
    if (it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

void toggle_playing() {
  auto info = sim_get("nowPlaying");
  if (!info.is_object()) return;
  const bool playing = info.contains("playing") && info["playing"].is_boolean() && info["playing"].get<bool>();
  info["playing"] = !playing;
  sim_set("nowPlaying", std::move(info));
}

}  // namespace

support::Status start() {
  if (auto f = sim_failure("nowplaying.start")) return support::fail(*f);
  return {};
}

std::optional<Info> latest() {
  auto o = sim_get("nowPlaying");
  if (!o.is_object()) return std::nullopt;
  Info info;
  info.playing = field<bool>(o, "playing");
  info.title = field<std::string>(o, "title");
  info.artist = field<std::string>(o, "artist");
  info.album = field<std::string>(o, "album");
  info.elapsed = field<double>(o, "elapsed");
  info.duration = field<double>(o, "duration");
  info.elapsed_at = field<double>(o, "elapsedAt");
  info.rate = field<double>(o, "rate");
  info.bundle_id = field<std::string>(o, "bundleId");
  info.display_name = field<std::string>(o, "displayName");
  if (auto cover = field<std::string>(o, "cover")) info.cover = base64_decode(*cover);
  return info;
}

bool send_command(std::uint32_t command) {
  if (sim_failure("nowplaying.command")) return false;
  journal("nowplaying.command", {{"command", command}});
  if (command == 2) toggle_playing();
  return true;
}

void media_key_pressed(std::uint32_t key) {
  if (key == 16) toggle_playing();
}

}  // namespace platform::nowplaying
