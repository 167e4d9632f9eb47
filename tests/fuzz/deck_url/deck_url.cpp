// An "open_url" address, arbitrary bytes: the check answers a lower-case scheme made of the
// scheme characters, or a failure; and an "open_url" action with it gets an answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deck_actions/deck_actions.h"
#include "deck_actions/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto scheme = deck_actions::absolute_url_scheme(text);
  if (scheme) {
    if (scheme->empty()) std::abort();
    for (char c : *scheme) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!ok) std::abort();
    }
  }
  (void)deck_actions::validate_action(nlohmann::json{{"type", "open_url"}, {"url", text}});
  return 0;
}
