// Small text operations shared across modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stw::text {

// Without white space at either end: ASCII blanks, tabs and line ends, and
// the Unicode spaces (no-break space, ideographic space and the like).
std::string_view TrimSpace(std::string_view s);

// address without one trailing "/" (a base address joined with paths).
std::string WithoutTrailingSlash(std::string_view address);

// ASCII letters lower-cased; other bytes unchanged. For names, keys and
// protocol words, which are ASCII by definition.
std::string ToLower(std::string_view s);
// ToLower without a copy.
void ToLowerInPlace(std::string& s);

// The order of ToLower(a) and ToLower(b) (negative, zero or positive, bytes
// compared unsigned as std::string does), without making either string.
int CompareFold(std::string_view a, std::string_view b);

// Every letter lower-cased by Unicode's simple case mapping ("ÀUTO" gives
// "àuto"); bytes that are not valid UTF-8 stay as they are. For what people
// type, such as setting values.
std::string ToLowerUnicode(std::string_view s);

// The pieces between every occurrence of sep (an empty s gives one empty
// piece).
std::vector<std::string> Split(std::string_view s, char sep);

// A decimal whole number with an optional sign; nothing when s is not one or
// does not fit in 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

// Whether s is one or more ASCII digits and nothing else.
constexpr bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first character of s, decoded from UTF-8 (a byte that is not valid
// UTF-8 counts as U+FFFD), that allowed refuses; nothing when it takes all.
std::optional<char32_t> FirstDisallowed(std::string_view s, bool (*allowed)(char32_t));

}  // namespace stw::text
