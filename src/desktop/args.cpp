#include "desktop/args.h"

#include "computer_control/layout.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace desktop {
namespace {

using nlohmann::json;

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid argument " + std::string(key) + " for command " + std::string(command) + ": " + std::string(reason);
}

std::string expected(ArgType type) { return "expected " + std::string(arg_type_name(type)); }

std::optional<std::uint64_t> unsigned_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The first key of `value` that is not one of `allowed`, in the object's order.
std::optional<std::string> unknown_key(const json& value, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, _] : value.items())
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return key;
  return std::nullopt;
}

support::Status only_keys(const json& value, std::string_view what, std::initializer_list<std::string_view> allowed) {
  if (!value.is_object()) return {};  // the reader says what is wrong with it
  if (auto key = unknown_key(value, allowed)) return support::fail(std::string(what) + " has an unknown field \"" + *key + "\"");
  return {};
}

support::Status check_profile_keys(const json& profile) {
  if (auto ok = only_keys(profile, "deck profile", {"id", "name", "activePageId", "pages"}); !ok) return ok;
  auto pages = profile.find("pages");
  if (pages == profile.end() || !pages->is_array()) return {};
  for (const json& page : *pages) {
    if (auto ok = only_keys(page, "deck page", {"id", "name", "columns", "buttons"}); !ok) return ok;
    auto buttons = page.is_object() ? page.find("buttons") : page.end();
    if (!page.is_object() || buttons == page.end() || !buttons->is_array()) continue;
    for (const json& button : *buttons)
      if (auto ok = only_keys(button, "deck button", {"id", "label", "iconAssetId", "color", "actions"}); !ok) return ok;
  }
  return {};
}

// One declared argument from its JSON value (present and not null).
support::Result<Args::Value> decode_value(std::string_view command, const ArgSpec& spec, const json& v) {
  auto wrong = [&] { return support::fail(arg_error(command, spec.key, expected(spec.type))); };
  switch (spec.type) {
    case ArgType::text:
      if (!v.is_string()) return wrong();
      return Args::Value(v.get<std::string>());
    case ArgType::boolean:
      if (!v.is_boolean()) return wrong();
      return Args::Value(v.get<bool>());
    case ArgType::number:
      if (!v.is_number()) return wrong();
      return Args::Value(v.get<double>());
    case ArgType::u16: {
      auto u = unsigned_value(v);
      if (!u || *u > std::numeric_limits<std::uint16_t>::max()) return wrong();
      return Args::Value(static_cast<std::uint16_t>(*u));
    }
    case ArgType::u32: {
      auto u = unsigned_value(v);
      if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return wrong();
      return Args::Value(static_cast<std::uint32_t>(*u));
    }
    case ArgType::profiles: {
      if (!v.is_array()) return wrong();
      std::vector<server::Profile> profiles;
      profiles.reserve(v.size());
      for (const json& item : v) {
        auto profile = read_profile_strict(item);
        if (!profile) return support::fail(arg_error(command, spec.key, expected(spec.type) + ": " + profile.error()));
        profiles.push_back(std::move(*profile));
      }
      return Args::Value(std::move(profiles));
    }
    case ArgType::computer_layout: {
      if (!v.is_object()) return wrong();
      auto layout = computer_control::layout_from_json(v);
      if (!layout) return support::fail(arg_error(command, spec.key, expected(spec.type) + ": " + layout.error()));
      return Args::Value(v);
    }
    case ArgType::any:
      return Args::Value(v);
  }
  return wrong();
}

}  // namespace

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::text: return "string";
    case ArgType::boolean: return "boolean";
    case ArgType::number: return "number";
    case ArgType::u16: return "u16";
    case ArgType::u32: return "u32";
    case ArgType::profiles: return "Profile[]";
    case ArgType::computer_layout: return "ComputerLayout";
    case ArgType::any: return "any";
  }
  return "any";
}

const Args::Value& Args::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("argument " + std::string(key) + " was not decoded");
  return it->second;
}

const std::string& Args::text(std::string_view key) const { return std::get<std::string>(at(key)); }
bool Args::boolean(std::string_view key) const { return std::get<bool>(at(key)); }
double Args::number(std::string_view key) const { return std::get<double>(at(key)); }
std::uint16_t Args::u16(std::string_view key) const { return std::get<std::uint16_t>(at(key)); }
const std::vector<server::Profile>& Args::profiles(std::string_view key) const {
  return std::get<std::vector<server::Profile>>(at(key));
}
const nlohmann::json& Args::json(std::string_view key) const { return std::get<nlohmann::json>(at(key)); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}
std::optional<bool> Args::optional_boolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}
std::optional<std::uint32_t> Args::optional_u32(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return std::get<std::uint32_t>(at(key));
}

support::Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& args) {
  if (!args.is_object())
    return support::fail("invalid arguments for command " + std::string(command) + ": expected an object");
  Args out;
  for (const ArgSpec& spec : specs) {
    auto it = args.find(spec.key);
    if (it == args.end() || it->is_null()) {
      if (spec.optional) continue;
      return support::fail(arg_error(command, spec.key, "missing"));
    }
    auto value = decode_value(command, spec, *it);
    if (!value) return support::fail(value.error());
    out.set(spec.key, std::move(*value));
  }
  for (const auto& [key, _] : args.items()) {
    const bool declared = std::any_of(specs.begin(), specs.end(), [&](const ArgSpec& s) { return s.key == key; });
    if (!declared) return support::fail(arg_error(command, key, "unknown argument"));
  }
  return out;
}

support::Result<server::Profile> read_profile_strict(const nlohmann::json& value) {
  if (auto keys = check_profile_keys(value); !keys) return support::fail(keys.error());
  return server::read_profile(value);
}

}  // namespace desktop
