#include "services/stowline-worker/engine/chains.h"

#include <gtest/gtest.h>

#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

// A recorded chain of a full bundle of full_size bytes and increments of
// increment_size bytes each.
state::Repo Recorded(size_t increments, int64_t full_size, int64_t increment_size) {
  state::Repo row;
  row.ArchiveKey = "o__r.bundle";
  row.ArchiveFormat = "bundle";
  row.ArchiveSize = full_size;
  row.Chain.Links.push_back({"o__r.bundle", "", full_size, {{"refs/heads/main", "c0"}}});
  for (size_t i = 1; i <= increments; ++i) {
    row.Chain.Links.push_back({state::IncrementKey("o__r.bundle", static_cast<int>(i)),
                               "",
                               increment_size,
                               {{"refs/heads/main", "c" + std::to_string(i)}}});
  }
  return row;
}

TEST(ChainsTest, AnIncrementIsMadeOnlyWhereTheChainAllowsOne) {
  const size_t most = settings::kMaxIncrements;
  state::Repo unchained = Recorded(0, 1000, 0);
  unchained.Chain = {};
  state::Repo stale = Recorded(1, 1000, 10);
  stale.ArchiveSHA256 = "another";  // another writer stored the archive
  struct Case {
    const char* name;
    state::Repo row;
    bool increment;
    std::string key = "o__r.bundle";
    std::string format = "bundle";
    Code code = Code::kPushed;
    std::string recipients;  // those the archives are encrypted to now
  };
  const Case cases[] = {
      {"short and small", Recorded(2, 1000, 10), true},
      {"one short of the count", Recorded(most - 1, 100000, 1), true},
      {"at the count", Recorded(most, 100000, 1), false},
      {"at the share", Recorded(1, 1000, 500), false},
      {"just under the share", Recorded(1, 1000, 499), true},
      {"no chain recorded", unchained, false},
      {"a chain of another archive", stale, false},
      {"another key", Recorded(1, 1000, 10), false, "o__renamed.bundle"},
      {"a tarball now", Recorded(1, 1000, 10), false, "o__r.bundle", "tarball"},
      {"forced", Recorded(1, 1000, 10), false, "o__r.bundle", "bundle", Code::kForced},
      {"stored one damaged", Recorded(1, 1000, 10), false, "o__r.bundle", "bundle",
       Code::kArchiveDamaged},
      {"encrypted to other recipients now", Recorded(1, 1000, 10), false, "o__r.bundle", "bundle",
       Code::kPushed, "age1new"},
  };
  for (const Case& c : cases) {
    Item item;
    item.key = c.key;
    item.code = c.code;
    item.prev = &c.row;
    const auto base = IncrementBase(item, c.format, c.recipients);
    EXPECT_EQ(base.has_value(), c.increment) << c.name;
    if (base)
      EXPECT_EQ(base->at("refs/heads/main"), "c" + std::to_string(c.row.Chain.Links.size() - 1));
  }
}

// Records step in the row as a run does: the row names a whole archive.
void Record(state::Repo& row, const ChainStep& step, const std::string& previous_key,
            std::vector<std::string>& obsolete) {
  ExtendChain(row, step, previous_key, obsolete);
  if (step.increment) return;
  row.ArchiveKey = step.key;
  row.ArchiveSHA256 = step.sha256;
  row.ArchiveSize = step.size;
}

TEST(ChainsTest, ARecordedStepKeepsOnlyWhatAGenerationNeeds) {
  state::Repo row = Recorded(2, 1000, 10);
  std::vector<std::string> obsolete;

  // A new full bundle: the chain's increments become the previous
  // generation's, checked against the full bundle they were made on.
  const state::Link before = row.Chain.Links.front();
  Record(row, {"o__r.bundle", "f", 2000, {{"refs/heads/main", "d0"}}, false, false},
         "o__r.bundle.prev", obsolete);
  EXPECT_TRUE(obsolete.empty());
  ASSERT_EQ(row.Chain.Replaced.size(), 2u);
  EXPECT_EQ(row.Chain.Links.size(), 1u);
  EXPECT_EQ(row.Chain.ReplacedFull, (state::Link{before.Key, before.SHA256, before.Size, {}}));

  // Its first increment: the chain before and the sink's older full bundle
  // are no generation any more; the next numbers follow the old ones.
  Item item;
  item.key = "o__r.bundle";
  item.prev = &row;
  EXPECT_EQ(NextIncrementKey(item), "o__r.bundle.inc-0003");
  Record(row, {"o__r.bundle.inc-0003", "i", 20, {{"refs/heads/main", "d1"}}, true, false},
         "o__r.bundle.prev", obsolete);
  EXPECT_EQ(obsolete, (std::vector<std::string>{"o__r.bundle.inc-0001", "o__r.bundle.inc-0002",
                                                "o__r.bundle.prev"}));
  EXPECT_TRUE(row.Chain.Replaced.empty());
  EXPECT_TRUE(row.Chain.ReplacedFull.Key.empty());
  EXPECT_EQ(row.Chain.Links.back().Changes, (state::Refs{{"refs/heads/main", "d1"}}));

  // A new full bundle where the sink keeps no generations, or after a
  // doubted chain: the increments go at once.
  for (const bool doubted : {false, true}) {
    state::Repo again = row;
    obsolete.clear();
    Record(again, {"o__r.bundle", "g", 3000, {}, false, doubted}, doubted ? "o__r.bundle.prev" : "",
           obsolete);
    EXPECT_EQ(obsolete, std::vector<std::string>{"o__r.bundle.inc-0003"}) << doubted;
    EXPECT_TRUE(again.Chain.Empty()) << doubted;  // no refs listed: kept whole
  }

  // Made again over the refs the chain leaves (a lost checksum, a forced
  // run): it holds what the newest increment made, so the previous
  // generation stays the chain without it.
  {
    state::Repo same = row;
    obsolete.clear();
    Record(same, {"o__r.bundle", "h", 3000, {{"refs/heads/main", "d1"}}, false, false},
           "o__r.bundle.prev", obsolete);
    EXPECT_EQ(obsolete, std::vector<std::string>{"o__r.bundle.inc-0003"});
    EXPECT_TRUE(same.Chain.Replaced.empty());
    EXPECT_EQ(same.Chain.ReplacedFull.SHA256, "f");
  }

  // A chain of an archive another writer stored since: never extended or
  // kept, its increments go.
  {
    state::Repo stale = row;
    stale.ArchiveSHA256 = "another";
    obsolete.clear();
    Record(stale, {"o__r.bundle", "k", 3000, {{"refs/heads/main", "e0"}}, false, false},
           "o__r.bundle.prev", obsolete);
    EXPECT_EQ(obsolete, std::vector<std::string>{"o__r.bundle.inc-0003"});
    EXPECT_TRUE(stale.Chain.Replaced.empty());
    EXPECT_TRUE(stale.Chain.ReplacedFull.Key.empty());
  }

  // Numbers a kept generation still reads are never used again, whatever
  // the chain forgot.
  state::Repo kept = row;
  kept.Chain = {};
  kept.Generations = {
      {{}, {{"o__r.bundle.gen-x", "f", 2000, {}}, {"o__r.bundle.inc-0007", "i", 9, {}}}}};
  item.prev = &kept;
  EXPECT_EQ(NextIncrementKey(item), "o__r.bundle.inc-0008");
}

}  // namespace
}  // namespace stw::engine
