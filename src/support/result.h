// Failures are values: a Result carries either the value or the human-readable sentence
// that describes what went wrong.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace support {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

inline Status ok() { return {}; }

}  // namespace support
