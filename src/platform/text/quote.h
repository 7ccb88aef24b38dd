// Quoting of texts in messages: double quotes with backslash escapes for
// quotes, backslashes, invalid UTF-8 and characters that do not print.
#pragma once

#include <string>
#include <string_view>

namespace stw::text {

// Quote writes s between double quotes. Printable characters, Unicode ones
// included, stay as they are; control characters become \n, \t, \x01 and the
// like; other unprintable characters become \u or \U escapes; a byte that is
// not valid UTF-8 becomes \x escapes.
std::string Quote(std::string_view s);

// QuoteRune writes one character between single quotes with the same
// escapes ("'a'", "'\\''", "'\\x00'").
std::string QuoteRune(char32_t r);

// Decodes one UTF-8 character at the start of s. Returns the code point and
// its length in bytes, or {-1, 1} when the first byte does not start a valid,
// shortest-form, non-surrogate encoding (and {-1, 0} for an empty s).
struct DecodedRune {
  char32_t rune;
  int width;
  bool valid() const { return width > 0 && rune != static_cast<char32_t>(-1); }
};
DecodedRune DecodeRune(std::string_view s);

// Whether the code point is a printable character (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t r);

// Appends r encoded as UTF-8.
void AppendRune(std::string& out, char32_t r);

}  // namespace stw::text
