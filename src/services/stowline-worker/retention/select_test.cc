#include "services/stowline-worker/retention/select.h"

#include <gtest/gtest.h>

#include "platform/text/rfc3339.h"

namespace stw::retention {
namespace {

Time At(const std::string& rfc3339) { return *text::ParseRFC3339(rfc3339); }

// The verdicts as one line: each generation's time and what keeps it.
std::string Verdicts(const settings::KeepPolicy& policy, const std::vector<std::string>& made) {
  std::vector<Time> times;
  times.reserve(made.size());
  for (const auto& m : made) times.push_back(At(m));
  const std::vector<Kept> kept = Select(policy, times);
  std::string out;
  for (size_t i = 0; i < made.size(); ++i)
    out += made[i].substr(0, 10) + ": " + kept[i].Text() + "\n";
  return out;
}

TEST(SelectTest, EachRuleKeepsTheNewestOfItsPeriods) {
  // Two runs a day, newest last, across a month boundary and ISO weeks
  // (2026-11-30 is a Monday).
  const std::vector<std::string> made = {"2026-11-27T02:00:00Z", "2026-11-28T02:00:00Z",
                                         "2026-11-29T02:00:00Z", "2026-11-29T14:00:00Z",
                                         "2026-11-30T02:00:00Z", "2026-12-01T02:00:00Z",
                                         "2026-12-01T14:00:00Z"};
  EXPECT_EQ(Verdicts({.Last = 2}, made),
            "2026-11-27: to remove\n2026-11-28: to remove\n2026-11-29: to remove\n"
            "2026-11-29: to remove\n2026-11-30: to remove\n2026-12-01: last\n"
            "2026-12-01: newest, last\n");
  EXPECT_EQ(Verdicts({.Daily = 3}, made),
            "2026-11-27: to remove\n2026-11-28: to remove\n2026-11-29: to remove\n"
            "2026-11-29: daily\n2026-11-30: daily\n2026-12-01: to remove\n"
            "2026-12-01: newest, daily\n");
  EXPECT_EQ(Verdicts({.Weekly = 2, .Monthly = 2}, made),
            "2026-11-27: to remove\n2026-11-28: to remove\n2026-11-29: to remove\n"
            "2026-11-29: weekly\n2026-11-30: monthly\n2026-12-01: to remove\n"
            "2026-12-01: newest, weekly, monthly\n");
  // Asking for more periods than there are keeps each period's newest.
  EXPECT_EQ(Verdicts({.Last = 0, .Daily = 100}, made),
            "2026-11-27: daily\n2026-11-28: daily\n2026-11-29: to remove\n"
            "2026-11-29: daily\n2026-11-30: daily\n2026-12-01: to remove\n"
            "2026-12-01: newest, daily\n");
}

TEST(SelectTest, PeriodsAreCountedFromTheNewestGenerationNotTheClock) {
  // A 90-day pause: the periods without a generation count for nothing,
  // so the same generations are kept however long ago they were made.
  const std::vector<std::string> made = {"2025-01-06T01:00:00Z", "2025-01-13T01:00:00Z",
                                         "2025-04-14T01:00:00Z"};
  EXPECT_EQ(Verdicts({.Daily = 7, .Weekly = 2}, made),
            "2025-01-06: daily\n2025-01-13: daily, weekly\n2025-04-14: newest, daily, weekly\n");
  // The ISO week of 2024-12-30 belongs to 2025: one week, not two.
  EXPECT_EQ(Verdicts({.Weekly = 2},
                     {"2024-12-29T23:00:00Z", "2024-12-30T01:00:00Z", "2025-01-05T23:00:00Z"}),
            "2024-12-29: weekly\n2024-12-30: to remove\n2025-01-05: newest, weekly\n");
}

// The newest is the one stored last, whatever its time: a generation dated
// in the future (the clock was ahead once) holds no slot of any rule once
// others are stored after it, and never pushes out the one just stored.
TEST(SelectTest, TheGenerationStoredLastIsTheNewestWhateverItsTime) {
  EXPECT_EQ(Verdicts({.Last = 0},
                     {"2026-12-02T00:00:00Z", "2026-12-03T00:00:00Z", "2026-12-01T00:00:00Z"}),
            "2026-12-02: to remove\n2026-12-03: to remove\n2026-12-01: newest\n");
  const std::vector<std::string> ahead = {"2030-06-01T00:00:00Z", "2027-01-04T00:00:00Z",
                                          "2027-01-05T00:00:00Z"};
  EXPECT_EQ(Verdicts({.Last = 1, .Daily = 1}, ahead),
            "2030-06-01: to remove\n2027-01-04: to remove\n2027-01-05: newest, last, daily\n");
  EXPECT_EQ(
      Verdicts({.Daily = 2, .Weekly = 1, .Monthly = 1}, ahead),
      "2030-06-01: to remove\n2027-01-04: daily\n2027-01-05: newest, daily, weekly, monthly\n");
  // A day that comes round again after the clock went back counts once.
  EXPECT_EQ(Verdicts({.Daily = 2}, {"2027-01-03T00:00:00Z", "2027-01-05T00:00:00Z",
                                    "2027-01-04T00:00:00Z", "2027-01-05T01:00:00Z"}),
            "2027-01-03: to remove\n2027-01-05: to remove\n2027-01-04: daily\n"
            "2027-01-05: newest, daily\n");
  EXPECT_TRUE(Select({.Last = 3}, {}).empty());
}

}  // namespace
}  // namespace stw::retention
