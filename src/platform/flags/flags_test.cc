/*
 * Pins down the flag parser, its error texts, the help layout and the integer syntax. The parsing
 * tests run tables of cases, each against a fresh Harness that binds three flags to a Parsed and
 * records messages and usage calls. The help test builds its own set to control names and
 * defaults, and the last test calls ParseInt directly.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/flags/values.h"

namespace stw::flags {
namespace {

struct Parsed {
  bool force = false;
  int64_t limit = 0;
  std::string store;
};

// messages and p are declared before set because set keeps pointers to them. The usage callback
// captures this, so a Harness must stay where it was built.
struct Harness {
  std::ostringstream messages;
  int usage_calls = 0;
  Parsed p;
  FlagSet set{"test", &messages};
  Harness() {
    set.Bool("force", &p.force, false, "force it");
    set.Int("limit", &p.limit, 0, "at most `N`");
    set.String("store", &p.store, "auto", "where to keep it");
    set.SetUsage([this] { ++usage_calls; });
  }
};

TEST(FlagsTest, ParsesFlagFormsAndStopsAtTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool force;
    int64_t limit;
    std::string store;
    std::vector<std::string> rest;
  };
  // The rows cover both dash forms, both ways to pass a value, and each way to stop. "--store="
  // must replace the default "auto" with an empty string, "-limit=0x10" is read as 16, and
  // "--force" leaves a following "false" in the rest.
  const Case cases[] = {
      {{}, false, 0, "auto", {}},
      {{"-force"}, true, 0, "auto", {}},
      {{"--force=false", "--limit", "7"}, false, 7, "auto", {}},
      {{"-limit=0x10", "--store=", "x"}, false, 16, "", {"x"}},
      {{"--store", "--force"}, false, 0, "--force", {}},
      {{"--force", "false"}, true, 0, "auto", {"false"}},
      {{"--", "-force"}, false, 0, "auto", {"-force"}},
      {{"-", "-force"}, false, 0, "auto", {"-", "-force"}},
      {{"word", "-force"}, false, 0, "auto", {"word", "-force"}},
      {{"-limit=-3", "--store=a=b"}, false, -3, "a=b", {}},
  };
  // A new Harness for each case keeps values set by one row from leaking into the next.
  for (const auto& c : cases) {
    Harness h;
    ASSERT_TRUE(h.set.Parse(c.args).has_value()) << h.messages.str();
    EXPECT_EQ(h.p.force, c.force);
    EXPECT_EQ(h.p.limit, c.limit);
    EXPECT_EQ(h.p.store, c.store);
    EXPECT_EQ(h.set.Args(), c.rest);
    EXPECT_EQ(h.usage_calls, 0);
  }
}

TEST(FlagsTest, ReportsParseErrorsThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages show one dash however many were typed. In "---force" two dashes are stripped and the
  // name still begins with one, hence bad syntax. The twenty nines exceed even an unsigned 64-bit
  // number, so that row reaches the overflow check inside the digit loop.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---force"}, "bad flag syntax: ---force"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"--limit"}, "flag needs an argument: -limit"},
      {{"--limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"--limit=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto st = h.set.Parse(c.args);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_FALSE(Is(st.error(), ErrHelp));
    // The callback only counts, so the stream must hold the message alone, written once.
    EXPECT_EQ(h.messages.str(), c.message + "\n");
    EXPECT_EQ(h.usage_calls, 1);
  }
}

TEST(FlagsTest, HelpFlagsAskForUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Harness h;
    // The flag before the help request is valid and the one after it is never reached. The stream
    // stays empty because help is not reported as a parse error.
    auto st = h.set.Parse({"--force", arg, "--limit=3"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_EQ(h.usage_calls, 1);
    EXPECT_EQ(h.messages.str(), "");
  }
}

TEST(FlagsTest, PrintDefaultsListsSortedFlagsWithPlaceholdersAndDefaults) {
  std::ostringstream out;
  bool b = false;
  int64_t n = 0;
  std::string s, empty;
  // A null output is fine here, since PrintDefaults writes to the stream it is given.
  FlagSet set("x", nullptr);
  set.String("zone", &s, "auto", "where `place` is\nsecond line");
  set.Int("count", &n, 5, "how many");
  // "all" and "quiet" share one variable, which ends up false. The help still shows true for "all"
  // because the default's text was taken when the flag was defined.
  set.Bool("all", &b, true, "everything");
  set.Bool("quiet", &b, false, "say less");
  set.String("name", &empty, "", "a name");
  set.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -all\n"
            "    \teverything (default true)\n"
            "  -count int\n"
            "    \thow many (default 5)\n"
            "  -name string\n"
            "    \ta name\n"
            "  -quiet\n"
            "    \tsay less\n"
            "  -zone place\n"
            "    \twhere place is\n"
            "    \tsecond line (default \"auto\")\n");
}

TEST(FlagsTest, ParseIntFollowsProgramLiteralSyntax) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // "017" and "0o17" are both octal, 1*8+7 = 15. "0x_ff" shows that an underscore may follow a
  // prefix directly, and the last two rows are the exact ends of the range.
  const Case ok[] = {{"0", 0},
                     {"42", 42},
                     {"-42", -42},
                     {"+7", 7},
                     {"0x1F", 31},
                     {"0o17", 15},
                     {"017", 15},
                     {"0b101", 5},
                     {"1_000", 1000},
                     {"0x_ff", 255},
                     {"9223372036854775807", INT64_MAX},
                     {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ok) {
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // "08" fails because the leading zero makes it octal, and "0b2" because 2 is no binary digit.
  // Underscores fail at the start, at the end and when doubled.
  for (const char* bad : {"", "-", "x", "08", "0x", "1__0", "_1", "1_", "1.5", " 1", "0b2"}) {
    auto got = ParseInt(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "parse error") << bad;
  }
  // One above the maximum fits in the unsigned accumulator, so this reaches the later check
  // against the signed limit.
  EXPECT_EQ(ParseInt("9223372036854775808").error().Message(), "value out of range");
}

}  // namespace
}  // namespace stw::flags
