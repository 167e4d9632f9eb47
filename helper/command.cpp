#include "helper/command.h"

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json.h"

namespace keelhid {
namespace {

using support::json;

// The members a command may carry, in the order they are checked. A command's object is
// walked once; each known member lands in its slot (null counts as absent).
constexpr const char* kFields[] = {"type",   "dx",      "dy",     "button",  "active",     "modifiers",   "keys",
                                   "usage",  "buttons", "leftX",  "leftY",   "rightX",     "rightY",      "leftTrigger",
                                   "rightTrigger"};
constexpr std::size_t kFieldCount = std::size(kFields);
using Slots = std::array<const json*, kFieldCount>;

Slots collect(const json& object) {
  Slots slots{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null()) continue;
    const std::string& k = it.key();
    for (std::size_t i = 0; i < kFieldCount; ++i)
      if (k == kFields[i]) {
        slots[i] = &*it;
        break;
      }
  }
  return slots;
}

struct Field {
  const json* value;
  const char* key;
};

std::string quoted(const char* key) { return std::string("field \"") + key + "\""; }

support::Result<std::optional<double>> number(Field f) {
  const auto [v, key] = f;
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
support::Result<std::optional<T>> integer(Field f) {
  const auto [v, key] = f;
  if (!v) return std::optional<T>{};
  auto u = whole(*v, std::numeric_limits<T>::max(), quoted(key));
  if (!u) return support::fail(u.error());
  return std::optional<T>{static_cast<T>(*u)};
}

support::Result<std::optional<std::string>> text(Field f) {
  const auto [v, key] = f;
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return support::fail(quoted(key) + " must be a string");
  return std::optional<std::string>{v->get<std::string>()};
}

support::Result<std::optional<bool>> boolean(Field f) {
  const auto [v, key] = f;
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return support::fail(quoted(key) + " must be a boolean");
  return std::optional<bool>{v->get<bool>()};
}

support::Result<std::optional<std::vector<std::uint8_t>>> byte_list(Field f) {
  const auto [v, key] = f;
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

support::Result<std::optional<std::vector<std::string>>> text_list(Field f) {
  const auto [v, key] = f;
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

// Assigns the field in slot `index` to `member` or returns its error from the enclosing function.
#define KEELHID_READ(member, index, reader)                     \
  do {                                                          \
    auto r_ = reader(Field{slots[index], kFields[index]});      \
    if (!r_) return support::fail(r_.error()); \
    command.member = std::move(*r_);           \
  } while (0)

}  // namespace

support::Result<HelperCommand> decode_command(std::string_view line) {
  auto parsed = support::parse_json_strict(line);
  if (!parsed) return support::fail("invalid JSON: " + parsed.error());
  const json& object = *parsed;
  if (!object.is_object()) return support::fail("a command must be a JSON object");

  const Slots slots = collect(object);
  HelperCommand command;
  const json* type = slots[0];
  if (!type) return support::fail("missing field \"type\"");
  if (!type->is_string()) return support::fail("field \"type\" must be a string");
  command.type = type->get<std::string>();

  KEELHID_READ(dx, 1, number);
  KEELHID_READ(dy, 2, number);
  KEELHID_READ(button, 3, text);
  KEELHID_READ(active, 4, boolean);
  KEELHID_READ(modifiers, 5, integer<std::uint8_t>);
  KEELHID_READ(keys, 6, byte_list);
  KEELHID_READ(usage, 7, integer<std::uint16_t>);
  KEELHID_READ(buttons, 8, text_list);
  KEELHID_READ(left_x, 9, number);
  KEELHID_READ(left_y, 10, number);
  KEELHID_READ(right_x, 11, number);
  KEELHID_READ(right_y, 12, number);
  KEELHID_READ(left_trigger, 13, number);
  KEELHID_READ(right_trigger, 14, number);
  return command;
}

#undef KEELHID_READ

}  // namespace keelhid
