// The system's application chooser (an open panel limited to applications), as the simulated
// Mac offers it.
//
// Showing it journals {"api":"openpanel.choose_application","prompt"}. What the user does is
// taken from the state key "applicationChoice": a text is the chosen application's POSIX path
// (usually ending in "/"); {"cancelled": true} or no key means the user cancelled;
// {"error": "..."} means the chooser itself failed with that text.
//
// Failures by api name: "openpanel.choose_application" (the chooser cannot be shown).
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace platform::openpanel {

inline constexpr std::string_view kStateKey = "applicationChoice";

struct Choice {
  enum class Kind { chosen, cancelled, failed };
  Kind kind = Kind::cancelled;
  std::string text;  // the path when chosen, the chooser's error when failed
};

// Blocks until the user has chosen. The error is the reason the chooser could not be shown.
support::Result<Choice> choose_application(std::string_view prompt);

}  // namespace platform::openpanel
