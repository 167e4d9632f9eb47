// The helper line of a keyboard report ({"keys", "modifiers", "type": "keyboard"}), as the
// keyboard tests expect it on the helper link.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace keyboard_test_lines {

inline std::string report(int modifiers, std::vector<int> keys) {
  return nlohmann::json{{"keys", keys}, {"modifiers", modifiers}, {"type", "keyboard"}}.dump();
}

}  // namespace keyboard_test_lines
