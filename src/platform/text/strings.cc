/*
 * Trims, lower-cases, compares, splits and parses short strings. The functions that look at whole
 * characters step through the text with DecodeRune, moving on by its width when the decode is
 * valid. Where a byte is not valid UTF-8, trimming stops, while ToLowerUnicode and FirstDisallowed
 * move on by one byte, so their loops end on malformed input too. The ASCII functions work on
 * single bytes and leave those above 0x7F alone.
 */
#include "platform/text/strings.h"

#include <algorithm>
#include <cwctype>

#include "platform/text/quote.h"
#include "platform/text/unicode_locale.h"

namespace stw::text {

std::string WithoutTrailingSlash(std::string_view address) {
  if (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}
namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the character that ends s (1 for a byte that is not part
// of valid UTF-8).
size_t LastRuneWidth(std::string_view s) {
  // The shortest suffix that decodes as one whole character wins: for "aé" width 1 is a lone
  // continuation byte and fails, and width 2 matches.
  for (size_t width = 1; width <= 4 && width <= s.size(); ++width) {
    const DecodedRune d = DecodeRune(s.substr(s.size() - width));
    if (d.valid() && static_cast<size_t>(d.width) == width) return width;
  }
  return 1;
}

}  // namespace

// The result points into the caller's characters, so it must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid() || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  while (!s.empty()) {
    const size_t width = LastRuneWidth(s);
    const DecodedRune d = DecodeRune(s.substr(s.size() - width));
    if (!d.valid() || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(width);
  }
  return s;
}

void ToLowerInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  ToLowerInPlace(out);
  return out;
}

int CompareFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Unsigned bytes keep 0xC3 above 'z'; as signed chars they would sort below it.
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int diff = lower(a[i]) - lower(b[i]);
    if (diff != 0) return diff;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string ToLowerUnicode(std::string_view s) {
  const locale_t utf8 = Utf8Locale();
  // Without the locale only ASCII letters are lowered.
  if (utf8 == nullptr) return ToLower(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid()) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), utf8)));
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t at = s.find(sep);
    // A search that finds nothing gives npos, which makes this substr the whole remainder, so the
    // last piece is added before returning.
    pieces.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further, to 2^63, so that INT64_MIN parses.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value cannot pass limit. With limit 9223372036854775807, a
    // value of 922337203685477580 still accepts the digit 7 but not 8.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Negating as unsigned avoids signed overflow for 2^63.
  return neg ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
}

std::optional<char32_t> FirstDisallowed(std::string_view s, bool (*allowed)(char32_t)) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.valid() ? d.rune : 0xFFFD;
    if (!allowed(r)) return r;
    s.remove_prefix(d.valid() ? static_cast<size_t>(d.width) : 1);
  }
  return std::nullopt;
}

}  // namespace stw::text
