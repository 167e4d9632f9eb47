// The address check of "open_url" actions: whether a text is an absolute URL by the WHATWG URL
// standard, and its scheme. Only what decides success is computed (the scheme, the host and
// the port); the path, query and fragment never make a URL fail.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace deck_actions {

// The scheme, lower case, of `text` parsed as an absolute URL (no base); an error when the
// standard's parser answers failure. Non-ASCII hosts go through IDNA (UTS #46, non-transitional,
// through libidn2); bytes that are not UTF-8 count as U+FFFD.
support::Result<std::string> absolute_url_scheme(std::string_view text);

}  // namespace deck_actions
