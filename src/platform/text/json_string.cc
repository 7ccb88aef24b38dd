/*
 * Writes a quoted JSON string in one pass, with ASCII bytes handled singly and everything else
 * decoded as UTF-8 first. Each turn of the loop removes at least one byte from s, so it ends on
 * malformed input too.
 */
#include "platform/text/json_string.h"

#include <fmt/format.h>

#include <iterator>

#include "platform/text/quote.h"

namespace stw::text {

void AppendJSONString(std::string& out, std::string_view s, HTML html) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (html == HTML::kEscape) {
            fmt::format_to(std::back_inserter(out), "\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u00{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(s);
    if (!d.valid()) {
      out += "\\ufffd";
      // Only one byte is skipped, so each undecodable byte gets its own replacement and a valid
      // character right behind it survives.
      s.remove_prefix(1);
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // JSON allows these two separators raw, but older JavaScript treats them as line ends inside
      // a string literal.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(d.rune));
      s.remove_prefix(static_cast<size_t>(d.width));
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.width)));
      s.remove_prefix(static_cast<size_t>(d.width));
    }
  }
  out += '"';
}

}  // namespace stw::text
