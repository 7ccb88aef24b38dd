#include "services/stowline-worker/archive/pull_refs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "services/stowline-worker/engine/fakes_test.h"

namespace stw::engine {
namespace {

using namespace testing;

// A harness whose remotes answer pull-request listings from a table (a
// fingerprint, or an error), and whose archives carry what the table says.
struct PullsHarness : Harness {
  PullsHarness() {
    engine.PullRefs = [this](const Context&,
                             const archive::Source& source) -> stw::Result<std::string> {
      std::lock_guard lock(mu);
      listed_pulls.push_back(source.Repository);
      if (auto it = errors.find(source.Repository); it != errors.end()) return Fail(it->second);
      return heads[source.Repository];
    };
    engine.Archiver = [this, make = engine.Archiver](
                          const Context& ctx, const archive::Source& source,
                          std::string_view format, std::string_view key,
                          const archive::Refs* base) -> stw::Result<archive::Archive> {
      auto made = make(ctx, source, format, key, base);
      std::lock_guard lock(mu);
      if (made && carry) made->PullRefs = heads[source.Repository];
      return made;
    };
  }
  std::vector<std::string> Listings() {
    std::lock_guard lock(mu);
    return std::exchange(listed_pulls, {});
  }
  std::mutex mu;
  std::map<std::string, std::string> heads;
  std::map<std::string, Error> errors;
  std::vector<std::string> listed_pulls;
  bool carry = true;  // what a maker keeping pull-request heads does
};

const Options kPulls = {.PullRefs = true};

// Archives made carry their heads; an unchanged repository's heads are
// listed once a day, and only a listing that differs makes an archive.
TEST(EnginePullRefsTest, HeadsAreListedOnceADayAndAChangeMakesAnArchive) {
  PullsHarness h;
  h.listed = {Listed("o/a"), Listed("o/b"), Listed("o/c")};
  h.heads = {{"o/a", "a1"}, {"o/b", "b1"}, {"o/c", "c1"}};
  ASSERT_FALSE(h.Run(kPulls).Err);
  EXPECT_TRUE(h.Listings().empty());  // every archive was made with its heads
  EXPECT_EQ(h.store->rows["o/a"].PullRefs, (state::PullRefs{"a1", h.now}));
  const TimePoint made = h.now;

  // Within the day a pushed pull request goes unseen: no listing is made.
  h.heads["o/a"] = "a2";
  h.now = made + std::chrono::hours(23);
  RunOutcome quiet = h.Run(kPulls);
  ASSERT_FALSE(quiet.Err);
  EXPECT_EQ(quiet.Summary->Unchanged, 3);
  EXPECT_TRUE(h.Listings().empty());

  // A day on, each is listed: a changed one is archived with its new heads,
  // a failed listing backs up anyway, an unchanged one records the listing.
  h.now = made + std::chrono::hours(24);
  h.errors["o/c"] = Errorf("ls-remote o/c: connection reset");
  const auto archived_before = h.counter.load();
  RunOutcome day = h.Run(kPulls);
  ASSERT_FALSE(day.Err);
  auto listings = h.Listings();
  std::sort(listings.begin(), listings.end());
  EXPECT_EQ(listings, (std::vector<std::string>{"o/a", "o/b", "o/c"}));
  EXPECT_EQ(day.Summary->BackedUp, 2);
  EXPECT_EQ(h.counter.load() - archived_before, 2);
  EXPECT_EQ(day.Summary->Unchanged, 1);
  std::map<std::string, std::string> reasons;
  for (const auto& result : h.telemetry->results) reasons[result.Repository] = result.Reason;
  EXPECT_EQ(reasons["o/a"], "pull_refs_changed");
  EXPECT_EQ(reasons["o/c"], "pull_refs_unchecked");
  EXPECT_EQ(h.store->rows["o/a"].PullRefs, (state::PullRefs{"a2", h.now}));
  EXPECT_EQ(h.store->rows["o/b"].PullRefs, (state::PullRefs{"b1", h.now}));
  EXPECT_EQ(h.store->rows["o/c"].PullRefs, (state::PullRefs{"c1", h.now}));
}

// An archive made without the heads holds none: it is made again only when
// the repository has some. Archives made with the setting off record none.
TEST(EnginePullRefsTest, ArchivesMadeWithoutHeadsAreRemadeOnlyWhenThereAreSome) {
  PullsHarness h;
  h.listed = {Listed("o/none"), Listed("o/some")};
  h.carry = false;
  ASSERT_FALSE(h.Run().Err);
  EXPECT_EQ(h.store->rows["o/some"].PullRefs, state::PullRefs{});

  const std::string nothing = archive::PullRefsFingerprint({});
  h.heads = {{"o/none", nothing}, {"o/some", "s1"}};
  h.carry = true;
  const auto archived_before = h.counter.load();
  ASSERT_FALSE(h.Run(kPulls).Err);
  EXPECT_EQ(h.counter.load() - archived_before, 1);
  EXPECT_EQ(h.store->rows["o/none"].PullRefs, (state::PullRefs{nothing, h.now}));
  EXPECT_EQ(h.store->rows["o/some"].PullRefs, (state::PullRefs{"s1", h.now}));

  // Turned off again, a new archive forgets them; an unchanged one keeps
  // what its archive holds.
  h.carry = false;
  h.listed[1].PushedAt = T(2);
  ASSERT_FALSE(h.Run().Err);
  EXPECT_EQ(h.store->rows["o/some"].PullRefs, state::PullRefs{});
  EXPECT_EQ(h.store->rows["o/none"].PullRefs, (state::PullRefs{nothing, h.now}));
  EXPECT_EQ(h.Listings().size(), 2u);  // only the run with the setting listed
}

}  // namespace
}  // namespace stw::engine
