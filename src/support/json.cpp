#include "support/json.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace support {
namespace {

struct DuplicateKey {
  std::string key;
};

template <class Json>
Result<Json> parse_impl(std::string_view text, bool strict) {
  std::vector<std::set<std::string>> keys;
  typename Json::parser_callback_t cb = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
    using E = typename Json::parse_event_t;
    if (!strict) return true;
    switch (event) {
      case E::object_start: keys.emplace_back(); break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key: {
        if (keys.empty()) break;
        const auto& k = parsed.template get_ref<const std::string&>();
        if (!keys.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), strict ? cb : nullptr, true, false);
  } catch (const DuplicateKey& d) {
    return fail("duplicate key \"" + d.key + "\"");
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::string missing(std::string_view key) { return "missing field \"" + std::string(key) + "\""; }
std::string wrong(std::string_view key, const char* what) {
  return "field \"" + std::string(key) + "\" must be " + what;
}

}  // namespace

Result<json> parse_json(std::string_view text) { return parse_impl<json>(text, false); }
Result<json> parse_json_strict(std::string_view text) { return parse_impl<json>(text, true); }
Result<ordered_json> parse_ordered_json_strict(std::string_view text) {
  return parse_impl<ordered_json>(text, true);
}

Result<std::string> get_string(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(wrong(key, "a string"));
  return v->get<std::string>();
}

Result<bool> get_bool(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(wrong(key, "a boolean"));
  return v->get<bool>();
}

Result<double> get_number(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return fail(missing(key));
  if (!v->is_number()) return fail(wrong(key, "a number"));
  return v->get<double>();
}

Result<std::int64_t> get_integer(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v) return fail(missing(key));
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail(wrong(key, "an integer in range"));
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return fail(wrong(key, "an integer"));
}

Result<std::optional<std::string>> get_optional_string(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(wrong(key, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<bool>> get_optional_bool(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(wrong(key, "a boolean"));
  return std::optional<bool>{v->get<bool>()};
}

Result<std::optional<double>> get_optional_number(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (!v || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return fail(wrong(key, "a number"));
  return std::optional<double>{v->get<double>()};
}

std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

json float_value(float f) { return json(static_cast<double>(f)); }

}  // namespace support
