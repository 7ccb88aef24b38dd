#include "platform/text/json_unicode.h"

#include <algorithm>
#include <optional>

#include "platform/text/quote.h"

namespace stw::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code unit of the escape "\uXXXX" at the start of s.
std::optional<char32_t> EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (const char c : s.substr(2, 4)) {
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool IsHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string ReplaceInvalidUnicodeInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t pos = 0;
  while (pos < json.size()) {
    const char c = json[pos];
    if (c == '\\') {
      const std::string_view rest = json.substr(pos);
      const auto unit = EscapedUnit(rest);
      if (!unit) {
        // Any other escape (a backslash's own included) is two characters.
        const size_t width = std::min<size_t>(2, rest.size());
        out.append(rest.substr(0, width));
        pos += width;
        continue;
      }
      if (IsHigh(*unit)) {
        const auto next = EscapedUnit(rest.substr(6));
        if (next && IsLow(*next)) {
          out.append(rest.substr(0, 12));
          pos += 12;
          continue;
        }
      }
      out.append(IsHigh(*unit) || IsLow(*unit) ? std::string_view("\\ufffd") : rest.substr(0, 6));
      pos += 6;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++pos;
      continue;
    }
    const DecodedRune rune = DecodeRune(json.substr(pos));
    if (rune.valid()) {
      out.append(json.substr(pos, static_cast<size_t>(rune.width)));
      pos += static_cast<size_t>(rune.width);
    } else {
      out.append(kReplacement);
      ++pos;
    }
  }
  return out;
}

}  // namespace stw::text
