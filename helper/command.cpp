#include "helper/command.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json.h"

namespace keelhid {
namespace {

using support::json;

const json* present(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string quoted(const char* key) { return std::string("field \"") + key + "\""; }

support::Result<std::optional<double>> number(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::optional<double>{};
  if (!v->is_number()) return support::fail(quoted(key) + " must be a number");
  return std::optional<double>{v->get<double>()};
}

// An integral JSON number within 0..max; `what` names the value in the error.
support::Result<std::uint64_t> whole(const json& v, std::uint64_t max, const std::string& what) {
  auto range = [&] { return support::fail(what + " must be an integer from 0 to " + std::to_string(max)); };
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return range();
    return u;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return range();
    return static_cast<std::uint64_t>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return support::fail(what + " must be a whole number");
    if (d < 0 || d > static_cast<double>(max)) return range();
    return static_cast<std::uint64_t>(d);
  }
  return support::fail(what + " must be an integer");
}

template <class T>
support::Result<std::optional<T>> integer(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::optional<T>{};
  auto u = whole(*v, std::numeric_limits<T>::max(), quoted(key));
  if (!u) return support::fail(u.error());
  return std::optional<T>{static_cast<T>(*u)};
}

support::Result<std::optional<std::string>> text(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return support::fail(quoted(key) + " must be a string");
  return std::optional<std::string>{v->get<std::string>()};
}

support::Result<std::optional<bool>> boolean(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return support::fail(quoted(key) + " must be a boolean");
  return std::optional<bool>{v->get<bool>()};
}

support::Result<std::optional<std::vector<std::uint8_t>>> byte_list(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::optional<std::vector<std::uint8_t>>{};
  if (!v->is_array()) return support::fail(quoted(key) + " must be a list of integers");
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    auto u = whole((*v)[i], 255, quoted(key) + " entry " + std::to_string(i));
    if (!u) return support::fail(u.error());
    out.push_back(static_cast<std::uint8_t>(*u));
  }
  return std::optional<std::vector<std::uint8_t>>{std::move(out)};
}

support::Result<std::optional<std::vector<std::string>>> text_list(const json& object, const char* key) {
  const json* v = present(object, key);
  if (!v) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return support::fail(quoted(key) + " must be a list of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (!e.is_string()) return support::fail(quoted(key) + " entry " + std::to_string(i) + " must be a string");
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

// Assigns the field read under `key` to `member` or returns its error from the enclosing function.
#define KEELHID_READ(member, key, reader)      \
  do {                                         \
    auto r_ = reader(object, key);             \
    if (!r_) return support::fail(r_.error()); \
    command.member = std::move(*r_);           \
  } while (0)

}  // namespace

support::Result<HelperCommand> decode_command(std::string_view line) {
  auto parsed = support::parse_json_strict(line);
  if (!parsed) return support::fail("invalid JSON: " + parsed.error());
  const json& object = *parsed;
  if (!object.is_object()) return support::fail("a command must be a JSON object");

  HelperCommand command;
  const json* type = present(object, "type");
  if (!type) return support::fail("missing field \"type\"");
  if (!type->is_string()) return support::fail("field \"type\" must be a string");
  command.type = type->get<std::string>();

  KEELHID_READ(dx, "dx", number);
  KEELHID_READ(dy, "dy", number);
  KEELHID_READ(button, "button", text);
  KEELHID_READ(active, "active", boolean);
  KEELHID_READ(modifiers, "modifiers", integer<std::uint8_t>);
  KEELHID_READ(keys, "keys", byte_list);
  KEELHID_READ(usage, "usage", integer<std::uint16_t>);
  KEELHID_READ(buttons, "buttons", text_list);
  KEELHID_READ(left_x, "leftX", number);
  KEELHID_READ(left_y, "leftY", number);
  KEELHID_READ(right_x, "rightX", number);
  KEELHID_READ(right_y, "rightY", number);
  KEELHID_READ(left_trigger, "leftTrigger", number);
  KEELHID_READ(right_trigger, "rightTrigger", number);
  return command;
}

#undef KEELHID_READ

}  // namespace keelhid
