// One command line of the keelhid protocol: a JSON object with a required "type" and optional
// fields, each checked whether or not the command's type uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace keelhid {

struct HelperCommand {
  std::string type;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<std::string> button;
  std::optional<bool> active;
  std::optional<std::uint8_t> modifiers;
  std::optional<std::vector<std::uint8_t>> keys;
  std::optional<std::uint16_t> usage;
  std::optional<std::vector<std::string>> buttons;
  std::optional<double> left_x;
  std::optional<double> left_y;
  std::optional<double> right_x;
  std::optional<double> right_y;
  std::optional<double> left_trigger;
  std::optional<double> right_trigger;
};

// Decodes one line (without its line break). Keys other than the fifteen known ones are
// ignored and a null value counts as absent. Fails, with a description of the first problem,
// on text that is not one JSON object (including invalid UTF-8 and repeated keys), a missing
// or non-text "type", a value of the wrong JSON type, and a fractional or out-of-range number
// in an integer field. Integral numbers written with a fraction or exponent ("2.0", "1e2")
// are accepted for integer fields.
support::Result<HelperCommand> decode_command(std::string_view line);

}  // namespace keelhid
