// Reading the fields of the layout and topology records from a parsed JSON value, for either
// nlohmann value type, with the reader's texts: the missing key or the wrong type named, and
// the record ("struct ComputerPlacement") the value was read as.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "support/result.h"

namespace computer_control::fields {

template <class J>
support::Status expect_object(const J& value, std::string_view record) {
  if (value.is_object()) return {};
  return support::fail("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(record));
}

inline std::string missing(std::string_view key, std::string_view record) {
  return "missing field `" + std::string(key) + "` in " + std::string(record);
}

template <class J>
std::string wrong_type(const J& value, std::string_view expected, std::string_view key, std::string_view record) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) + " for `" +
         std::string(key) + "` in " + std::string(record);
}

template <class J>
const J* member(const J& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class J>
support::Result<std::string> text(const J& v, std::string_view key, std::string_view record) {
  if (!v.is_string()) return support::fail(wrong_type(v, "a string", key, record));
  return v.template get<std::string>();
}

template <class J>
support::Result<double> number(const J& v, std::string_view key, std::string_view record) {
  if (!v.is_number()) return support::fail(wrong_type(v, "f64", key, record));
  return v.template get<double>();
}

template <class J>
support::Result<bool> boolean(const J& v, std::string_view key, std::string_view record) {
  if (!v.is_boolean()) return support::fail(wrong_type(v, "a boolean", key, record));
  return v.template get<bool>();
}

// A non-negative integer of at most `max`.
template <class J>
support::Result<std::uint64_t> unsigned_integer(const J& v, std::uint64_t max, std::string_view type,
                                                std::string_view key, std::string_view record) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u <= max) return u;
    return support::fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(type) + " for `" +
                         std::string(key) + "` in " + std::string(record));
  }
  if (v.is_number_integer())
    return support::fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(type) + " for `" +
                         std::string(key) + "` in " + std::string(record));
  return support::fail(wrong_type(v, type, key, record));
}

}  // namespace computer_control::fields
