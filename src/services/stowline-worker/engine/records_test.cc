// The records a run keeps in the sink beside the archives: stored in the
// batch of the archives they describe and before the state records the
// rows, only when what they hold changed, once for the rows stored before
// records were kept, removed with their archives, and sealed when the run
// encrypts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/age/keys.h"
#include "services/stowline-worker/engine/fakes_test.h"
#include "services/stowline-worker/state/record.h"

namespace stw::engine {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The row a record in the sink describes.
state::Repo RecordOf(FakeSink& sink, const std::string& key) {
  auto row = state::ParseRecord(sink.objects.at(state::RecordKey(key)));
  EXPECT_TRUE(row.has_value()) << row.error().Message();
  return row ? *row : state::Repo{};
}

TEST(RecordsTest, ARecordJoinsItsArchivesCommitAndOnlyAChangeStoresOne) {
  Harness h;
  auto batched = std::make_shared<Listing<BatchedSink>>(10);
  h.UseSink(batched);
  h.listed = {Listed("o/a"), Listed("o/b")};
  const RunOutcome first = h.Run();
  ASSERT_FALSE(first.Err) << first.Err.Message();
  ASSERT_EQ(batched->messages.size(), 1u);
  // Two archives, their records and the records' marker in one commit.
  EXPECT_TRUE(batched->messages[0].starts_with("backup: store 2 archives, write 3 records ("))
      << batched->messages[0];
  for (const char* name : {"o/a", "o/b"}) {
    const state::Repo& saved = h.store->rows.at(name);
    EXPECT_TRUE(state::SameRecord(RecordOf(*batched, saved.ArchiveKey), saved)) << name;
  }
  EXPECT_TRUE(batched->objects.contains(std::string(state::kRecordsMarker)));

  batched->ops.clear();
  const RunOutcome unchanged = h.Run();
  ASSERT_FALSE(unchanged.Err) << unchanged.Err.Message();
  EXPECT_THAT(batched->ops, IsEmpty());
  EXPECT_EQ(batched->messages.size(), 1u);

  h.listed[0].PushedAt = T(2);
  h.contents["o/a"] = "archive of o/a, changed";
  const RunOutcome changed = h.Run();
  ASSERT_FALSE(changed.Err) << changed.Err.Message();
  EXPECT_THAT(batched->ops, ElementsAre("put o__a.bundle", "put o__a.bundle.record"));
  ASSERT_EQ(batched->messages.size(), 2u);
  EXPECT_TRUE(batched->messages[1].starts_with("backup: store 1 archive, write 1 record ("));
  EXPECT_EQ(RecordOf(*batched, "o__a.bundle").ArchiveSHA256,
            crypto::Sha256Hex("archive of o/a, changed"));
}

// The state never records a row whose record the sink does not hold.
TEST(RecordsTest, ARecordThatCannotBeStoredLeavesTheRowUnrecorded) {
  Harness h;
  h.UseSink(std::make_shared<ListingSink>());
  h.listed = {Listed("o/a")};
  h.sink->put_errors["o__a.bundle.record"] = Errorf("disk full");
  const RunOutcome out = h.Run();
  EXPECT_THAT(out.Err.Message(), HasSubstr("store the record of o/a: disk full"));
  EXPECT_NE(h.store->rows["o/a"].Status, "ok");
  EXPECT_EQ(h.store->rows["o/a"].ArchiveKey, "");
}

TEST(RecordsTest, TheFirstRunStoresTheRecordsOfEarlierRowsOnceAndNoArchive) {
  Harness h;
  h.UseSink(std::make_shared<ListingSink>());
  h.listed = {Listed("o/a"), Listed("o/b")};
  h.Record("o/a", "ok");
  h.Record("o/b", "ok");
  h.sink->objects["o__b.bundle.record"] = state::FormatRecord(h.store->rows["o/b"]);
  const RunOutcome upgraded = h.Run();
  ASSERT_FALSE(upgraded.Err) << upgraded.Err.Message();
  EXPECT_EQ(upgraded.Summary->Unchanged, 2);
  EXPECT_THAT(h.sink->ops, ElementsAre("put o__a.bundle.record", "put stowline.records"));
  EXPECT_TRUE(state::SameRecord(RecordOf(*h.sink, "o__a.bundle"), h.store->rows["o/a"]));

  h.sink->ops.clear();
  h.sink->objects.erase("o__b.bundle.record");  // lost later: the marker says all were stored
  ASSERT_FALSE(h.Run().Err);
  EXPECT_THAT(h.sink->ops, IsEmpty());
}

TEST(RecordsTest, ASupersededOrPrunedArchiveTakesItsRecordAlong) {
  Harness h;
  h.UseSink(std::make_shared<ListingSink>());
  h.sink->objects[std::string(state::kRecordsMarker)] = "{}";
  h.listed = {Listed("o/r")};
  h.Record("o/r", "ok", T(1), "tarball");
  h.sink->objects["o__r.tar.gz.record"] = state::FormatRecord(h.store->rows["o/r"]);
  h.Record("o/gone", "ok");
  h.store->rows["o/gone"].Status = "missing";
  h.store->rows["o/gone"].MissingSince = T(1);
  h.sink->objects["o__gone.bundle.record"] = state::FormatRecord(h.store->rows["o/gone"]);
  h.engine.Lookup = [](const Context&, std::string_view) -> stw::Result<discovery::Lister::Found> {
    return discovery::Lister::Found{};
  };
  const RunOutcome out = h.Run({.PruneDeleted = true, .PruneAfter = 24h, .MaxDeletions = 5});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Summary->Pruned, 1);
  EXPECT_FALSE(h.sink->objects.contains("o__r.tar.gz.record"));
  EXPECT_EQ(RecordOf(*h.sink, "o__r.bundle").ArchiveFormat, "bundle");
  EXPECT_FALSE(h.sink->objects.contains("o__gone.bundle.record"));
  // No record is left naming what is gone.
  const auto& ops = h.sink->ops;
  EXPECT_LT(std::find(ops.begin(), ops.end(), "delete o__gone.bundle.record"),
            std::find(ops.begin(), ops.end(), "delete o__gone.bundle"));
}

TEST(RecordsTest, ARecordIsSealedWhenTheRunEncrypts) {
  auto identity = age::Identity::Generate();
  ASSERT_TRUE(identity.has_value());
  Harness h;
  h.UseSink(std::make_shared<ListingSink>());
  h.listed = {Listed("o/secretive")};
  const RunOutcome out = h.Run({.EncryptTo = {identity->PublicKey()}});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  const std::string& key = h.store->rows["o/secretive"].ArchiveKey;
  const std::string& sealed = h.sink->objects.at(state::RecordKey(key));
  EXPECT_TRUE(sealed.starts_with("age-encryption.org/v1\n"));
  EXPECT_THAT(sealed, Not(HasSubstr("secretive")));
}

}  // namespace
}  // namespace stw::engine
