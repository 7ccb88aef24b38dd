/*
 * Turns flag text into booleans and 64-bit integers. ParseInt strips the sign, picks the base from
 * the prefix, gathers the magnitude in an unsigned number and applies the sign last, after the
 * range check. The Set methods pass its errors, or their own, back to the flag parser, which puts
 * them into its message.
 */
#include "platform/flags/values.h"

#include <limits>

namespace stw::flags {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base used, so the caller's test against the base also rejects characters that
  // are no digits.
  return 99;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  const auto parse_error = [] { return Fail(Errorf("parse error")); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parse_error();
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit folds upper case to lower, so "0X1F" works like "0x1F".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  // "_" may stand only between digits, or between the prefix and a digit.
  uint64_t value = 0;
  bool overflow = false, any_digit = false;
  char previous = prefixed ? '0' : '\0';  // '0' marks "after a prefix or digit"
  for (char c : s) {
    if (c == '_') {
      if (previous != '0') return parse_error();
      previous = '_';
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return parse_error();
    previous = '0';
    any_digit = true;
    // Tested before multiplying, since the product would wrap. The loop carries on after an
    // overflow so that a bad character further on still gives "parse error".
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      overflow = true;
    } else {
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (previous == '_' || (!any_digit && !(prefixed && base == 8))) return parse_error();
  // The negative side reaches one further: 2^63 is allowed with a minus sign, 2^63-1 without.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return Fail(Errorf("value out of range"));
  // Negating as unsigned avoids signed overflow at 2^63, which becomes INT64_MIN.
  return neg ? static_cast<int64_t>(uint64_t{0} - value) : static_cast<int64_t>(value);
}

Status BoolValue::Set(std::string_view text) {
  // Only these spellings count; "tRUE" or "yes" is an error and leaves the target as it was.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *target_ = true;
  } else if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
             text == "False") {
    *target_ = false;
  } else {
    return Fail(Errorf("parse error"));
  }
  return Ok();
}

Status IntValue::Set(std::string_view text) {
  STW_ASSIGN_OR_RETURN(*target_, ParseInt(text));
  return Ok();
}

}  // namespace stw::flags
