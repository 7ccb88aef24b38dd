/*
 * Converts between clock times and RFC 3339 text. FormatRFC3339 splits off the fraction, lets the
 * C library break down the seconds and writes the fields itself. ParseRFC3339 checks a fixed
 * 19-character layout, then an optional fraction and a required zone, and computes the instant
 * with calendar types, so the process's time zone plays no part in parsing.
 */
#include "platform/text/rfc3339.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/text/quote.h"

namespace stw::text {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool ReadDigits(std::string_view s, size_t pos, size_t count, int& value) {
  // The length is checked before reading, so short input fails cleanly; value may hold a partial
  // number after a failure.
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(TimePoint t, Zone zone) {
  // Floor rather than truncation keeps the fraction positive before 1970: half a second before the
  // epoch is second -1 plus 500'000'000 ns.
  const auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  // Written digit by digit: every log line and every planned repository
  // formats a time.
  std::string out;
  out.reserve(36);
  // Pads with zeros and keeps just the lowest width digits. The value must not be negative, and
  // width must fit the buffer of 20.
  const auto put = [&out](long value, int width) {
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out.append(digits, static_cast<size_t>(width));
  };
  const long year = tm.tm_year + 1900L;
  // Other years need a sign or a fifth digit, which put would lose.
  if (year >= 0 && year <= 9999) {
    put(year, 4);
  } else {
    out += fmt::format("{:04d}", year);
  }
  out += '-';
  put(tm.tm_mon + 1, 2);
  out += '-';
  put(tm.tm_mday, 2);
  out += 'T';
  put(tm.tm_hour, 2);
  out += ':';
  put(tm.tm_min, 2);
  out += ':';
  put(tm.tm_sec, 2);
  if (nanos != 0) {
    out += '.';
    int width = 9;
    // Each dropped zero shortens the width, which preserves leading zeros: 45'000'000 becomes 45
    // with width 3, written ".045".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    put(nanos, width);
  }
  const long offset = zone == Zone::kUTC ? 0 : tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // Made positive before splitting, since the remainder of a negative number is negative: -12600
    // seconds gives 210 minutes, "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += offset < 0 ? '-' : '+';
    put(minutes / 60, 2);
    out += ':';
    put(minutes % 60, 2);
  }
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parse time {}: not an RFC 3339 time", Quote(s))); };
  int year, month, day, hour, minute, second;
  // The size test precedes every direct index, so the separators can be read without further
  // checks.
  if (!ReadDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !ReadDigits(s, 5, 2, month) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is an error, not rounded away.
      if (digits == 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos, ++digits;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" becomes 500'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6) {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60L + om) * 60L * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 30 February; a leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  const auto days = std::chrono::sys_days(ymd);
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  return TimePoint(days) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         seconds(second) - seconds(offset) + duration_cast<TimePoint::duration>(nanoseconds(nanos));
}

}  // namespace stw::text
