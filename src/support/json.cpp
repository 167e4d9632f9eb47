#include "support/json.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace support {
namespace {

// Builds the value from the parser's events and refuses an object key seen before in the same
// object. One map insertion per member does both the building and the duplicate check.
template <class Json>
class StrictBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() { return place(nullptr) != nullptr; }
  bool boolean(bool v) { return place(v) != nullptr; }
  bool number_integer(number_integer_t v) { return place(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return place(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return place(v) != nullptr; }
  bool string(string_t& v) { return place(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return place(std::move(v)) != nullptr; }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    auto [it, inserted] = stack_.back()->emplace(k, nullptr);
    if (!inserted) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    member_ = &it.value();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(Json(std::forward<V>(v)));
      return &parent.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  bool open(typename Json::value_t type) {
    stack_.push_back(place(type));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

template <class Json>
Result<Json> parse_impl(std::string_view text, bool strict) {
  try {
    if (!strict) return Json::parse(text.begin(), text.end(), nullptr, true, false);
    Json value;
    StrictBuilder<Json> builder(value);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false))
      return fail(builder.error());
    return value;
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

ordered_json with_record(const json& message, std::string_view key, ordered_json record) {
  ordered_json out = ordered_json::object();
  bool placed = false;
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (it.key() == key) continue;
    if (!placed && key < it.key()) {
      out[std::string(key)] = std::move(record);
      placed = true;
    }
    out[it.key()] = ordered_json(it.value());
  }
  if (!placed) out[std::string(key)] = std::move(record);
  return out;
}

json float_value(float f) { return json(static_cast<double>(f)); }

}  // namespace support
