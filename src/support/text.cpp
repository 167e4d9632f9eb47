#include "support/text.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace support {
namespace {

bool digits(std::string_view s, std::size_t& i) {
  const std::size_t from = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > from;
}

bool equals_ci(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (equals_ci(body, "inf") || equals_ci(body, "infinity")) return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  if (equals_ci(body, "nan")) return std::nan("");
  std::size_t i = 0;
  const bool whole = digits(body, i);
  bool fraction = false;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits(body, i);
  }
  if (!whole && !fraction) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!digits(body, i)) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The text has been checked to be decimal, so strtod reads no hexadecimal form here.
  const std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace support
