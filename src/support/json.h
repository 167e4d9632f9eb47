// JSON helpers. nlohmann::json writes object keys in ascending byte order, which is the
// wire format; nlohmann::ordered_json keeps declared order for stored records.
#pragma once

// Declarations only; a unit that builds, reads or writes JSON values includes
// <nlohmann/json.hpp> itself.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Lenient parse: any valid JSON text; on failure the error sentence says why.
Result<json> parse_json(std::string_view text);

// Strict parse: like parse_json, but an object holding the same key twice is refused.
Result<json> parse_json_strict(std::string_view text);
Result<ordered_json> parse_ordered_json_strict(std::string_view text);

// Typed member access for strict readers. Each refuses a missing member or a member of
// another JSON type with a sentence naming the key.
Result<std::string> get_string(const json& object, std::string_view key);
Result<bool> get_bool(const json& object, std::string_view key);
Result<double> get_number(const json& object, std::string_view key);
Result<std::int64_t> get_integer(const json& object, std::string_view key);

// Optional members: absent or null gives nullopt; present with another type is an error.
Result<std::optional<std::string>> get_optional_string(const json& object, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const json& object, std::string_view key);
Result<std::optional<double>> get_optional_number(const json& object, std::string_view key);

// A 32-bit float written as the exact value of the float widened to double.
json float_value(float f);

// A generic value carrying a record: `message` (an object) as an ordered value whose own keys
// stay in ascending byte order, with `record` placed under `key` at its place among them. The
// record keeps its declared order inside a message that keeps the wire order around it.
ordered_json with_record(const json& message, std::string_view key, ordered_json record);

// Compact serialisation with invalid UTF-8 replaced instead of throwing.
std::string dump_compact(const json& value);
std::string dump_compact(const ordered_json& value);

}  // namespace support
