// The arguments of a desktop command: their declared types, and the decoding of the one JSON
// object a call carries into typed values. Decoding is strict: every declared argument in its
// declared order (the first that does not fit ends the call), then no key the command does not
// declare, at any level of the typed values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/records.h"
#include "support/result.h"

namespace desktop {

enum class ArgType {
  text,             // a JSON string
  boolean,          // a JSON boolean
  number,           // any JSON number, as a 64-bit float
  u16,              // a JSON integer 0..65535
  u32,              // a JSON integer 0..4294967295
  profiles,         // a list of deck profiles
  computer_layout,  // a layout of linked computers (a JSON object)
  any,              // any JSON value
};

// The names --print-commands lists and the argument errors use: "string", "boolean", "number",
// "u16", "u32", "Profile[]", "ComputerLayout", "any".
std::string_view arg_type_name(ArgType type);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // Absent and null both mean none.
  bool optional = false;
};

// The decoded arguments of one call.
class Args {
 public:
  using Value = std::variant<std::string, bool, double, std::uint16_t, std::uint32_t, std::vector<server::Profile>,
                             nlohmann::json>;

  // Each accessor reads an argument the command declared with that type; an optional one that
  // was absent or null gives none.
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  const std::vector<server::Profile>& profiles(std::string_view key) const;
  const nlohmann::json& json(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;

  void set(std::string_view key, Value value) { values_.insert_or_assign(std::string(key), std::move(value)); }
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// "invalid argument {key} for command {command}: missing", ": expected {type}" or ": unknown
// argument" (a key the command does not declare); "invalid arguments for command {command}:
// expected an object" when `args` is no JSON object. A deck profile that does not read gives
// ": expected Profile[]: " and the reader's reason; a layout likewise ": expected ComputerLayout: ".
support::Result<Args> decode_args(std::string_view command, std::span<const ArgSpec> specs, const nlohmann::json& args);

// One deck profile read strictly: the profile, its pages and their buttons may hold only their
// own keys (the actions are checked by the deck's rules when the configuration is saved).
support::Result<server::Profile> read_profile_strict(const nlohmann::json& value);

}  // namespace desktop
