#include "services/stowline-worker/engine/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/stowline-worker/assets/manifest.h"
#include "services/stowline-worker/engine/fakes_test.h"
#include "services/stowline-worker/lfs/manifest.h"
#include "services/stowline-worker/sink/local.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kOidA(64, 'a');
const std::string kOidB(64, 'b');
const std::string kOidC(64, 'c');

state::Repo Row(const std::string& full_name, const std::string& key) {
  state::Repo row;
  row.FullName = full_name;
  row.DisplayName = full_name;
  row.ArchiveFormat = "bundle";
  row.Status = std::string(state::kOK);
  row.ArchiveKey = key;
  return row;
}

state::Repo AssetsRow(const std::string& full_name, const std::string& key,
                      const std::vector<std::string>& asset_keys) {
  state::Repo row = Row(full_name, key);
  assets::Manifest manifest;
  int64_t id = 0;
  for (const std::string& asset : asset_keys) {
    manifest.Entries.push_back({.ReleaseID = 1,
                                .Tag = "v1",
                                .AssetID = ++id,
                                .Name = "file" + std::to_string(id),
                                .Size = 1,
                                .SHA256 = std::string(64, '0'),
                                .Key = asset,
                                .StoredSize = 1,
                                .StoredSHA256 = std::string(64, '0')});
  }
  row.RemoteRefs = assets::Format(manifest, true);
  return row;
}

state::Repo LFSRow(const std::string& full_name, const std::string& key,
                   const std::vector<std::string>& oids) {
  state::Repo row = Row(full_name, key);
  lfs::Manifest manifest;
  for (const std::string& oid : oids) manifest.Objects.push_back({oid, 1, "lfs." + oid, 1, oid});
  row.RemoteRefs = lfs::Format(manifest);
  return row;
}

// o/r with everything a repository may keep: a chain with the chain before
// it, a kept generation, a wiki, metadata, release assets and LFS objects.
std::vector<state::Repo> Repository() {
  state::Repo repo = Row("o/r", "o__r.bundle");
  repo.Chain.Links = {{"o__r.bundle", "", 0, {}}, {"o__r.bundle.inc-0003", "", 0, {}}};
  repo.Chain.Replaced = {{"o__r.bundle.inc-0001", "", 0, {}}, {"o__r.bundle.inc-0002", "", 0, {}}};
  repo.Chain.ReplacedFull = {"o__r.bundle", "", 0, {}};
  repo.Generations = {{T(1), {{"o__r.bundle.gen-20260301T000000.000Z", "", 0, {}}}}};
  return {repo, Row("o/r.wiki", "o__r.wiki.bundle"), Row("o/r#metadata", "o__r.metadata.tgz"),
          AssetsRow("o/r#assets", "o__r.assets.json", {"o__r.asset-1-1"}),
          LFSRow("o/r#lfs", "o__r.lfs.json", {kOidA})};
}

struct CollectorSink {
  std::string name;
  std::function<std::shared_ptr<sink::Sink>(const std::string& dir)> make;
};

void PrintTo(const CollectorSink& sink, std::ostream* os) { *os << sink.name; }

class CollectorTest : public ::testing::TestWithParam<CollectorSink> {
 protected:
  void SetUp() override {
    sink_ = GetParam().make(dir_.str());
    lister_ = sink::CapabilityOf<sink::Lister>(*sink_);
    ASSERT_NE(lister_, nullptr);
  }

  void Store(const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      MemoryStream in("of " + key);
      ASSERT_TRUE(sink_
                      ->Put(Background(), key, in, static_cast<int64_t>(key.size() + 3),
                            crypto::Sha256Hex("of " + key))
                      .has_value())
          << key;
    }
  }

  // Everything the rows reach, records included.
  void StoreReached(const std::vector<state::Repo>& rows) {
    for (const state::Repo& row : rows) Store(ReachedKeys(kinds::All(), row));
  }

  std::vector<std::string> Planned(const std::vector<state::Repo>& before,
                                   const std::vector<state::Repo>& after) {
    auto plan =
        PlanCollection(Background(), *lister_, {RowsOf(before), RowsOf(after), kinds::All()});
    EXPECT_TRUE(plan.has_value()) << plan.error().Message();
    return plan ? plan->keys : std::vector<std::string>{};
  }

  std::vector<std::string> Held() { return *lister_->ListUnder(Background(), ""); }

  stw::testing::TempDir dir_;
  std::shared_ptr<sink::Sink> sink_;
  sink::Lister* lister_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    Sinks, CollectorTest,
    ::testing::Values(CollectorSink{"fake",
                                    [](const std::string&) -> std::shared_ptr<sink::Sink> {
                                      return std::make_shared<ListingSink>();
                                    }},
                      CollectorSink{"local",
                                    [](const std::string& dir) -> std::shared_ptr<sink::Sink> {
                                      return std::move(*sink::Local::NewLocal(dir));
                                    }}),
    [](const auto& param_info) { return param_info.param.name; });

// A run killed after storing an increment, a kept generation or a release
// asset and before its row named it leaves a key nothing names: the next
// collection finds exactly those, and never a file of another tool, another
// repository or another state.
TEST_P(CollectorTest, WhatAKillLeftUnnamedIsCollectedAndNothingElse) {
  const std::vector<state::Repo> rows = Repository();
  StoreReached(rows);
  const std::vector<std::string> left = {"o__r.asset-2-7", "o__r.bundle.gen-20260302T000000.000Z",
                                         "o__r.bundle.inc-0004"};
  Store(left);
  Store({"o__r.notes.txt", "o__r.bundle.bak", "o__r.bundle.gen-latest", "o__r.x.bundle",
         "o__r.x.bundle.record", "README.md", std::string(state::kRecordsMarker),
         "other__repo.bundle", "other__repo.bundle.inc-0001", "other__repo.bundle.record",
         "lfs." + kOidC});
  const std::vector<std::string> held = Held();
  // Every kind's keys are there to be kept.
  for (const std::string& key :
       std::vector<std::string>{"o__r.bundle.inc-0001", "o__r.bundle.gen-20260301T000000.000Z",
                                "o__r.wiki.bundle.record", "o__r.asset-1-1", "lfs." + kOidA})
    ASSERT_THAT(held, ::testing::Contains(key));

  EXPECT_EQ(Planned(rows, rows), left);
  auto plan = PlanCollection(Background(), *lister_, {RowsOf(rows), RowsOf(rows), kinds::All()});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  const Collected done = ExecuteCollection(Background(), *sink_, *plan);
  EXPECT_EQ(done.deleted, left);
  EXPECT_TRUE(done.failed.empty());
  std::vector<std::string> rest = held;
  std::erase_if(rest, [&left](const std::string& key) {
    return std::find(left.begin(), left.end(), key) != left.end();
  });
  EXPECT_EQ(Held(), rest);
  EXPECT_TRUE(Planned(rows, rows).empty());
}

// A superseded archive goes with its record, the record first; the record
// of the archive the row names now stays.
TEST_P(CollectorTest, ARecordGoesWithItsArchiveAndBeforeIt) {
  const std::vector<state::Repo> before = {Row("o/r", "o__r.tar.gz")};
  const std::vector<state::Repo> after = {Row("o/r", "o__r.bundle.age")};
  StoreReached(before);
  StoreReached(after);
  EXPECT_THAT(Planned(before, after), ElementsAre("o__r.tar.gz.record", "o__r.tar.gz"));
}

// A pruned repository leaves the state: its stem stays owned for the
// collection that follows, so everything it kept goes, but for the LFS
// objects a remaining row still names and those no row of this state ever
// named (another state's, in a shared bucket).
TEST_P(CollectorTest, APrunedRepositoryGoesWholeButSharedLFSObjectsStay) {
  const std::vector<state::Repo> after = Repository();
  std::vector<state::Repo> before = after;
  before.push_back(Row("p/gone", "p__gone.bundle"));
  before.push_back(AssetsRow("p/gone#assets", "p__gone.assets.json", {"p__gone.asset-1-1"}));
  before.push_back(LFSRow("p/gone#lfs", "p__gone.lfs.json", {kOidA, kOidB}));
  StoreReached(before);
  Store({"lfs." + kOidC, "p__gone.wiki.bundle"});
  EXPECT_EQ(Planned(before, after),
            (std::vector<std::string>{"p__gone.assets.json.record", "p__gone.bundle.record",
                                      "p__gone.lfs.json.record", "lfs." + kOidB,
                                      "p__gone.asset-1-1", "p__gone.assets.json", "p__gone.bundle",
                                      "p__gone.lfs.json", "p__gone.wiki.bundle"}));
}

// What a key of this worker's naming is: the collection deletes nothing
// else.
TEST(CollectorKeysTest, OnlyKeysOfTheWorkersNamingAreItsOwn) {
  struct Case {
    std::string key;
    std::optional<std::string> stem;  // nullopt: not ours
    bool record = false;
  };
  const std::string lfs = "lfs." + kOidA;
  const Case cases[] = {
      {"o__r.bundle", "o__r"},
      {"o__r.tar.gz.age", "o__r"},
      {"o__r.x.bundle", "o__r.x"},
      {"o__r.wiki.bundle", "o__r.wiki"},
      {"o.gists__abc123.bundle", "o.gists__abc123"},
      {"o__r.metadata.tgz.age", "o__r"},
      {"o__r.assets.json", "o__r"},
      {"o__r.lfs.json", "o__r"},
      {"o__r.bundle.record", "o__r", true},
      {"o__r.bundle.age.record", "o__r", true},
      {"o__r.bundle.age.inc-0012", "o__r"},
      {"o__r.tar.gz.gen-20261218T064358.123Z", "o__r"},
      {"o__r.asset-12-345", "o__r"},
      {"o__r.asset-12-345.age", "o__r"},
      {lfs, ""},
      {lfs + ".age", ""},
      {"o__r.bundle.inc-", std::nullopt},
      {"o__r.bundle.inc-00x1", std::nullopt},
      {"o__r.bundle.gen-2026", std::nullopt},
      {"o__r.bundle.inc-0001.record", std::nullopt},
      {"o__r.asset-1-", std::nullopt},
      {"o__r.asset-1-2.bundle.x", std::nullopt},
      {"o__r.bundle.prev", std::nullopt},
      {"o__r.bundle.sha256", std::nullopt},
      {"lfs." + std::string(63, 'a'), std::nullopt},
      {"lfs.o__r.bundle", std::nullopt},
      {"__r.bundle", std::nullopt},
      {"o__.bundle", std::nullopt},
      {"repo.tar.gz", std::nullopt},
      {std::string(state::kRecordsMarker), std::nullopt},
      {"README.md", std::nullopt},
      {"o__r/x.bundle", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto own = ParseOwnKey(c.key);
    ASSERT_EQ(own.has_value(), c.stem.has_value()) << c.key;
    if (!own) continue;
    EXPECT_EQ(own->stem, *c.stem) << c.key;
    EXPECT_EQ(own->record, c.record) << c.key;
  }
}

// A sink that refuses some deletes and can fail its listing.
class RefusingSink : public ListingSink {
 public:
  Status Delete(const Context& ctx, std::string_view key) override {
    if (refused.contains(std::string(key))) return Fail(Errorf("permission denied"));
    return ListingSink::Delete(ctx, key);
  }
  stw::Result<std::vector<std::string>> ListUnder(const Context& ctx,
                                                  std::string_view prefix) override {
    if (list_error) return Fail(list_error);
    return ListingSink::ListUnder(ctx, prefix);
  }
  std::set<std::string> refused;
  Error list_error;
};

// An archive whose record could not be removed stays, so that no record
// names what is gone; a listing that fails plans nothing; the plan is
// logged with its keys and their count before any goes.
TEST(CollectorExecuteTest, NothingGoesOnDoubtAndThePlanIsLogged) {
  RefusingSink sink;
  const std::vector<state::Repo> before = {Row("o/r", "o__r.tar.gz"), Row("p/q", "p__q.tar.gz")};
  const std::vector<state::Repo> after = {Row("o/r", "o__r.bundle"), Row("p/q", "p__q.bundle")};
  for (const auto* rows : {&before, &after}) {
    for (const state::Repo& row : *rows) {
      for (const std::string& key : ReachedKeys(kinds::All(), row)) sink.objects[key] = "x";
    }
  }
  sink.refused = {"o__r.tar.gz.record"};
  auto plan = PlanCollection(Background(), sink, {RowsOf(before), RowsOf(after), kinds::All()});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  std::ostringstream out;
  LogCollection(Background(), logging::New("stowline-worker", "info", &out), *plan);
  EXPECT_THAT(out.str(), HasSubstr(R"("count":4)"));
  EXPECT_THAT(out.str(), HasSubstr(R"("keys":["o__r.tar.gz.record","p__q.tar.gz.record",)"
                                   R"("o__r.tar.gz","p__q.tar.gz"])"));

  const Collected done = ExecuteCollection(Background(), sink, *plan);
  EXPECT_EQ(done.deleted, (std::vector<std::string>{"p__q.tar.gz.record", "p__q.tar.gz"}));
  ASSERT_EQ(done.failed.size(), 2U);
  EXPECT_EQ(done.failed[0].first, "o__r.tar.gz.record");
  EXPECT_EQ(done.failed[1].first, "o__r.tar.gz");
  EXPECT_TRUE(sink.objects.contains("o__r.tar.gz"));

  std::ostringstream quiet;
  LogCollection(Background(), logging::New("stowline-worker", "info", &quiet), CollectionPlan{});
  EXPECT_EQ(quiet.str(), "");
  sink.list_error = Errorf("s3 sink: list: timed out");
  EXPECT_FALSE(PlanCollection(Background(), sink, {RowsOf(before), RowsOf(after), kinds::All()})
                   .has_value());
}

}  // namespace
}  // namespace stw::engine::testing
