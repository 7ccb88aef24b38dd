/*
 * Quote and QuoteRune share one escaping routine and differ in the quote character and in how bad
 * input is treated. DecodeRune is the strict reader beneath Quote and reports bad input through
 * its result, while AppendRune is the writer for the opposite direction. IsPrint decides which
 * characters stay readable.
 */
#include "platform/text/quote.h"

#include <fmt/format.h>

#include <cwctype>

#include "platform/text/unicode_locale.h"

namespace stw::text {
namespace {

constexpr char32_t kInvalid = static_cast<char32_t>(-1);

// Characters the C library counts as printable that are format controls,
// separators or spaces other than the ASCII one, which never show as such.
bool IsInvisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  // Bounds are inclusive. The range from 0xD800 covers the surrogates and the private use area
  // behind them, and the last one covers the two private use planes.
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
      {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kRanges) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kInvalid, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms and bytes above F4 only values past U+10FFFF, so
  // neither is a valid start. min is the smallest value that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // Failures report a width of 1, whatever length was announced, so a caller can resume at the
  // very next byte.
  if (s.size() < static_cast<size_t>(need) + 1) return {kInvalid, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    // Each continuation byte adds six bits: for C3 A9, 3 shifted by six plus 0x29 is 0xE9, "é".
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 80 has the right shape but decodes to 0, below its min of 0x800, and is refused as
  // overlong.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
  return {r, need + 1};
}

bool IsPrint(char32_t r) {
  // Everything below 0x100 is settled here without the C library. The no-break space (0xA0) and
  // the soft hyphen (0xAD) count as not printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r <= 0xFF) return true;
  if (IsInvisible(r)) return false;
  return iswprint_l(static_cast<wint_t>(r), Utf8Locale()) != 0;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C, written as E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Only the enclosing quote is escaped, so an apostrophe stays bare in Quote and a double quote
  // in QuoteRune.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
  } else {
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
        }
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid()) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<size_t>(d.width));
    AppendEscapedRune(out, d.rune, '"');
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace stw::text
