#include "trackpad/natural_scrolling.h"

#include <string>
#include <string_view>

#include "platform/process.h"

namespace trackpad {

NaturalScrolling read_system_natural_scrolling() {
  const std::string args[] = {"read", "-g", "com.apple.swipescrolldirection"};
  auto outcome = platform::process::run("/usr/bin/defaults", args);
  if (!outcome || !outcome->success()) return NaturalScrolling::Undetermined;
  // Only ASCII words are recognised, so bytes that are not valid UTF-8 can never match.
  std::string_view text = outcome->stdout_text;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return NaturalScrolling::Undetermined;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::string word(text);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "1" || word == "yes" || word == "true") return NaturalScrolling::Natural;
  if (word == "0" || word == "no" || word == "false") return NaturalScrolling::NotNatural;
  return NaturalScrolling::Undetermined;
}

Point scroll_direction_for(NaturalScrolling setting) {
  return setting == NaturalScrolling::NotNatural ? Point{-1, 1} : Point{1, -1};
}

Point system_scroll_direction() { return scroll_direction_for(read_system_natural_scrolling()); }

}  // namespace trackpad
