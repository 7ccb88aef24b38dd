// JSON strings as the program's own JSON writers (log lines, stored files)
// write them.
#pragma once

#include <string>
#include <string_view>

namespace stw::text {

// How "<", ">" and "&" are written: as they are (log lines), or as \u003c,
// \u003e and \u0026 (stored files, whose texts stay inert if pasted into a
// page).
enum class HTML { kKeep, kEscape };

// Appends s as a JSON string: quotes, backslashes and control characters
// escaped, U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s, HTML html = HTML::kKeep);

}  // namespace stw::text
