/*
 * Converts between nanosecond counts and unit text, working on an unsigned magnitude with the sign
 * kept apart. FormatDuration builds its text from the smallest unit backwards, inserting each
 * piece in front. ParseDuration reads number and unit groups from left to right, adds them up and
 * applies the sign last.
 */
#include "platform/text/duration.h"

#include <cstdint>

#include "platform/text/quote.h"

namespace stw::text {
namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the
// point when it is zero) in front of out; returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come out lowest first, so zeros are skipped until one is not zero: v = 1500 with prec
    // = 3 puts ".5" in front and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

constexpr uint64_t kSecond = 1'000'000'000;
// The magnitude of the lowest int64_t, one more than the highest positive value.
constexpr uint64_t kMax = uint64_t{1} << 63;

Error Invalid(std::string_view orig) { return Errorf("time: invalid duration {}", Quote(orig)); }

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters; both are
  // accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned, because -n would overflow for the lowest int64_t.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "\u00b5s";
    } else {
      prec = 6, out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // For 3'661'500'000'000 this writes ".5" and leaves 3661 seconds, which become "1.5s", then
    // "1m", then "1h": "1h1m1.5s". Once hours are written, zero minutes and seconds stay, as in
    // "1h0m0s".
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that the product and the added digit cannot wrap around.
      if (whole > kMax / 10) return Fail(Invalid(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMax) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Digits beyond the range are still consumed but no longer counted, and scale stops
        // growing with frac so that the two stay in step.
        if (overflow) continue;
        if (frac > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMax) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1.s" and ".5s" pass; a point without a digit on either side does not.
    if (!pre && !post) return Fail(Invalid(orig));
    // A unit runs up to the next digit or point, which is how "1h30m" splits.
    for (i = 0; i < s.size() && !(s[i] == '.' || IsDigit(s[i])); ++i) {
    }
    if (i == 0) return Fail(Errorf("time: missing unit in duration {}", Quote(orig)));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit_text), Quote(orig)));
    }
    if (whole > kMax / unit) return Fail(Invalid(orig));
    whole *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, which adds 1'800'000'000'000 to the
      // 3'600'000'000'000 of the whole hour.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMax) return Fail(Invalid(orig));
    }
    total += whole;
    if (total > kMax) return Fail(Invalid(orig));
  }
  // A total of exactly 2^63 is valid only here, where it becomes the lowest int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kMax - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace stw::text
