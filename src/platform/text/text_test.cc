#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/text/duration.h"
#include "platform/text/http_status.h"
#include "platform/text/json_unicode.h"
#include "platform/text/printable.h"
#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"

namespace stw::text {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, MatchesTheMessageQuotingRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo 世界", "\"héllo 世界\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"ok\xc3", R"("ok\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFD", R"("\U0010fffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, QuoteRuneUsesSingleQuotes) {
  EXPECT_EQ(QuoteRune(' '), "' '");
  EXPECT_EQ(QuoteRune('/'), "'/'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune(U'é'), "'é'");
  EXPECT_EQ(QuoteRune(0xD800), "'\xEF\xBF\xBD'");
}

TEST(DurationTest, FormatsCompactly) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {20min, "20m0s"},
      {1h, "1h0m0s"},
      {144h, "144h0m0s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(DurationTest, ParsesUnitsFractionsAndSigns) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"144h", 144h},
      {"1h30m", 90min},
      {"0.5h", 30min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"+5s", 5s},
      {"-1h", -1h},
      {"1.5us", 1500ns},
      {"1.5\u00b5s", 1500ns},
      {"1\u03bcs", 1us},
      {"10ns", 10ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DurationTest, RejectsMalformedValues) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"h", R"(time: invalid duration "h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(RFC3339Test, FormatsFractionsAndOffsets) {
  const TimePoint epoch{};
  EXPECT_EQ(FormatRFC3339(epoch, Zone::kUTC), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(epoch + 1500ms, Zone::kUTC), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatRFC3339(epoch + 123456789ns, Zone::kUTC), "1970-01-01T00:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339(epoch - 1ns, Zone::kUTC), "1969-12-31T23:59:59.999999999Z");
  {
    ZoneGuard zone("<+0530>-5:30");
    EXPECT_EQ(FormatRFC3339(epoch + 10ms), "1970-01-01T05:30:00.01+05:30");
  }
  {
    ZoneGuard zone("<-03>3");
    EXPECT_EQ(FormatRFC3339(epoch), "1969-12-31T21:00:00-03:00");
  }
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(FormatRFC3339(epoch), "1970-01-01T00:00:00Z");
  }
}

TEST(RFC3339Test, ParsesWhatItFormats) {
  const TimePoint t = TimePoint{} + 1'700'000'000s + 120ns;
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339(t, Zone::kUTC)), t);
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20.00000012+01:00"), t - 1h);
  EXPECT_EQ(*ParseRFC3339("1970-01-01T00:00:00Z"), TimePoint{});
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20+0100",
        "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(SizeTest, UsesBinaryUnitsAboveOneKibibyte) {
  struct Case {
    int64_t in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{3} << 29, "1.5 GiB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.in), c.want) << c.in;
}

TEST(StatusTextTest, KnowsStandardPhrases) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace stw::text

namespace stw::text {
namespace {

TEST(StringsTest, TrimSpaceTrimsAsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(TrimSpace("é"), "é");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

TEST(StringsTest, CompareFoldOrdersAsToLower) {
  // Bytes above 0x7f sort after ASCII, as std::string orders them.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"Octo/A", "octo/a"}, {"a", "B"}, {"B", "a"}, {"ab", "A"}, {"a_b", "A-B"},
      {"\xc3\x84", "z"},    {"", "a"},  {"", ""},   {"[", "A"}};
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(sign(CompareFold(a, b)), sign(ToLower(a).compare(ToLower(b)))) << a << " " << b;
  }
}

TEST(StringsTest, ToLowerAndSplit) {
  EXPECT_EQ(ToLower("Octo-ORG/Ä"), "octo-org/Ä");
  EXPECT_EQ(ToLowerUnicode("ÀUTO Σ İ"), "àuto σ i");
  const auto digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  EXPECT_EQ(FirstDisallowed("123", digit), std::nullopt);
  EXPECT_EQ(FirstDisallowed("12é3", digit), U'é');
  EXPECT_EQ(FirstDisallowed("1\xff", digit), U'\uFFFD');
  EXPECT_EQ(ToLowerUnicode("A\xff"
                           "B"),
            "a\xff"
            "b");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
}

TEST(StringsTest, ParseDecimal) {
  EXPECT_EQ(ParseDecimal("42"), 42);
  EXPECT_EQ(ParseDecimal("-7"), -7);
  EXPECT_EQ(ParseDecimal("+007"), 7);
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "1.0", "0x10", " 1", "9223372036854775808", "1_000"}) {
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  }
}

TEST(PrintableTest, TextsAreCleanedAndCutAtACharacterBoundary) {
  EXPECT_EQ(Printable("  a\x01"
                      "b\x7f\xc2\x85 c\xef\xbf\xbd\xff  ",
                      100),
            "ab c");
  const std::string long_text = std::string(297, 'a') + "\xc3\xa9" + std::string(101, 'b');
  const std::string cut = Printable(long_text, 300);
  EXPECT_LE(cut.size(), 300u);
  EXPECT_EQ(cut, std::string(297, 'a') + "\u2026");
  EXPECT_EQ(Printable(std::string(298, 'a') + "\xc3\xa9" + "bbbb", 300),
            std::string(297, 'a') + "\u2026");
  EXPECT_EQ(Printable("abcdef", 3), "");
  EXPECT_EQ(Printable("short", 300), "short");
}

// Half a surrogate pair and bytes that are not UTF-8 become replacement
// characters a strict parser takes; pairs, other escapes (an escaped
// backslash before "u" among them) and valid text stay byte for byte.
TEST(JSONUnicodeTest, WhatIsNotUnicodeIsReplacedAndNothingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {R"(["cut \ud83d"])", R"(["cut \ufffd"])"},
      {R"(["\uDE00 low"])", R"(["\ufffd low"])"},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])"},
      {R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {R"(["\\ud83d", "\u00e9\"\/"])", R"(["\\ud83d", "\u00e9\"\/"])"},
      {"[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]",
       "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]"},
      {"[\"bad \xff\xfe!\"]", "[\"bad \xef\xbf\xbd\xef\xbf\xbd!\"]"},
      {"[\"cesu \xed\xa0\xbd\"]", "[\"cesu \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {"[\"cut \xc3\"]", "[\"cut \xef\xbf\xbd\"]"},
      {"{\"k\xe9y\": [1, 2.5, null]}", "{\"k\xef\xbf\xbdy\": [1, 2.5, null]}"},
  };
  for (const auto& c : cases) {
    const std::string out = ReplaceInvalidUnicodeInJSON(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
  EXPECT_EQ(nlohmann::json::parse(ReplaceInvalidUnicodeInJSON(R"(["cut \ud83d"])")).at(0),
            "cut \xef\xbf\xbd");
  // What is not JSON stays what it is.
  EXPECT_EQ(ReplaceInvalidUnicodeInJSON(R"(["\u12)"), R"(["\u12)");
  EXPECT_EQ(ReplaceInvalidUnicodeInJSON("[\"\\"), "[\"\\");
}

}  // namespace
}  // namespace stw::text
