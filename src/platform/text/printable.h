// Texts from elsewhere made safe to show, log or send on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace stw::text {

// text without control characters (U+0000-U+001F, U+007F-U+009F), U+FFFD
// and bytes that are not UTF-8, trimmed, and at most max bytes: a longer
// one is cut at a character boundary and ends in "…".
std::string Printable(std::string_view text, size_t max);

}  // namespace stw::text
