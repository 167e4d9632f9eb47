// The general pasteboard (plain text only), as the simulated Mac offers it.
//
// The text lives in the state key "pasteboardText" (a JSON string; anything else means the
// pasteboard holds no text). Setting it journals {"api":"pasteboard.set_text","text"}; reads
// are not journaled (the clipboard bridge polls several times a second).
//
// Failures by api name: "pasteboard.get_text" (the read answers no text),
// "pasteboard.set_text" (nothing is set or journaled).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace platform::pasteboard {

inline constexpr std::string_view kStateKey = "pasteboardText";

// The pasteboard's current plain text, or none.
std::optional<std::string> get_text();
// Replaces the pasteboard's content with the text.
support::Status set_text(std::string_view text);

}  // namespace platform::pasteboard
