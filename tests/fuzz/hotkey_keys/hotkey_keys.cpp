// A deck hotkey's key list, arbitrary: the normaliser accepts it or refuses it with a
// sentence; an accepted list is modifiers without repeats then one key, and its report and
// key codes hold their bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "keyboard/keys.h"
#include "support/json.h"

namespace {
bool is_modifier(const std::string& k) {
  return k == "fn" || k == "alt" || k == "meta" || k == "ctrl" || k == "shift" || k == "primary";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = support::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  // Any list of names: the report answers none or at most six usages.
  if (value->is_array()) {
    std::vector<std::string> names;
    for (const auto& v : *value)
      if (v.is_string()) names.push_back(v.get<std::string>());
    if (auto report = keyboard::mac_hid_keyboard_report(names); report && report->keys.size() > 6) std::abort();
    for (const auto& n : names) {
      (void)keyboard::mac_hid_usage(n);
      (void)keyboard::mac_keycode(n);
    }
  }
  auto keys = keyboard::normalized_hotkey_keys(nlohmann::json{{"keys", *value}});
  if (!keys) {
    if (keys.error().empty()) std::abort();
    return 0;
  }
  if (keys->empty() || keys->size() > 8) std::abort();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& k = (*keys)[i];
    if (is_modifier(k) != (i + 1 < keys->size())) std::abort();  // modifiers first, then one key
    if (!seen.insert(k).second) std::abort();
  }
  auto report = keyboard::mac_hid_keyboard_report(*keys);
  if (report && (report->keys.size() != 1 || (report->modifiers & 0xF0))) std::abort();
  const bool has_fn = std::find(keys->begin(), keys->end(), "fn") != keys->end();
  if (has_fn && report) std::abort();
  return 0;
}
