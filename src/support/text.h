// Small text helpers for reading tool and system output.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace support {

// `s` without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
inline std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole text as a decimal number: [+-] digits [. digits] | [+-] . digits, then an optional
// exponent; or inf, infinity, nan in any case. None for anything else (white space,
// hexadecimal, a second sign).
std::optional<double> parse_decimal(std::string_view text);

// The lines of `text`, split at line feeds (a final line feed ends the last line; an empty
// text has no line). The views point into `text`.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace support
