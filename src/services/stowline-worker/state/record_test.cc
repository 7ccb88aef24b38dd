#include "services/stowline-worker/state/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/rfc3339.h"

namespace stw::state {
namespace {

using ::testing::HasSubstr;

TimePoint At(const char* text) { return *text::ParseRFC3339(text); }

// A row with everything a restore reads, and what it does not.
Repo Chained() {
  Repo row;
  row.FullName = "o/r";
  row.DisplayName = "O/R";
  row.ArchiveFormat = "bundle";
  row.ArchiveKey = "o__r.bundle.age";
  row.ArchiveSHA256 = std::string(64, 'a');
  row.ArchiveSize = 900;
  row.Status = std::string(kOK);
  row.LastBackedUpAt = At("2026-03-04T05:06:07.089Z");
  row.DefaultBranch = "trunk";
  row.Chain.Links = {
      {"o__r.bundle.age", std::string(64, 'a'), 900, {{"HEAD", "c1"}, {"refs/tags/v1", "t1"}}},
      {"o__r.bundle.inc-0001", std::string(64, 'b'), 30, {{"refs/heads/trunk", "c2"}}},
      {"", "", 0, {{"refs/tags/v1", ""}}},
  };
  row.Chain.Replaced = {{"o__r.bundle.inc-0007", std::string(64, 'c'), 12, {}}};
  row.Generations = {{At("2026-03-01T00:00:00.123Z"),
                      {{"o__r.bundle.age.gen-20260301T000000.123Z",
                        std::string(64, 'a'),
                        900,
                        {{"HEAD", "c1"}}}}}};
  row.EncryptedTo = "age1one,age1two";
  return row;
}

// What a record keeps of a row, and only that.
TEST(RecordTest, ARowRoundTripsWithWhatARestoreReads) {
  Repo row = Chained();
  const std::string text = FormatRecord(row);
  auto parsed = ParseRecord(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(*parsed, row);
  EXPECT_EQ(FormatRecord(*parsed), text);

  // An attempt's outcome and times, and a wiki's fingerprint, are not
  // recorded: changing them changes no record.
  Repo attempted = row;
  attempted.Status = std::string(kFailed);
  attempted.LastError = "boom";
  attempted.LastAttemptAt = At("2026-03-05T00:00:00Z");
  attempted.PushedAt = At("2026-03-05T00:00:00Z");
  attempted.PullRefs = {"abc", At("2026-03-05T00:00:00Z")};
  attempted.RemoteRefs = "checkpoints";
  EXPECT_TRUE(SameRecord(row, attempted));
  EXPECT_EQ(FormatRecord(attempted), text);
  Repo refs_only = row;
  refs_only.Chain.Links.push_back({"", "", 0, {{"refs/tags/v2", "t2"}}});
  EXPECT_FALSE(SameRecord(row, refs_only));

  // A release assets or LFS manifest is.
  Repo lfs = row;
  lfs.FullName = "o/r#lfs";
  lfs.RemoteRefs = R"({"objects":[]})";
  auto lfs_parsed = ParseRecord(FormatRecord(lfs));
  ASSERT_TRUE(lfs_parsed.has_value()) << lfs_parsed.error().Message();
  EXPECT_EQ(lfs_parsed->RemoteRefs, lfs.RemoteRefs);
  Repo other_manifest = lfs;
  other_manifest.RemoteRefs = R"({"objects":[1]})";
  EXPECT_FALSE(SameRecord(lfs, other_manifest));
  EXPECT_EQ(RecordKey(row.ArchiveKey), "o__r.bundle.age.record");
  EXPECT_TRUE(IsRecordKey(RecordKey(row.ArchiveKey)));
  EXPECT_FALSE(IsRecordKey(row.ArchiveKey));
}

TEST(RecordTest, WhatIsNoRecordOfThisWorkerIsRefused) {
  const std::string good = FormatRecord(Chained());
  auto later = good;
  later.replace(later.find(R"("version":1)"), 11, R"("version":2)");
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {later, "written in version 2 of the record format, this worker reads up to 1"},
      {R"({"name":"o/r"})", "record: no version"},
      {R"({"version":1,"name":"o/r","sha256":"aa"})", "no repository, archive key or SHA-256"},
      {R"({"version":1,"name":"o/r","key":"k","sha256":"aa","size":"9"})", R"(member "size")"},
      {R"({"version":1,"name":"o/r","key":"k","sha256":"aa","chain":"link k x notasize"})",
       "record: chain"},
      {"[1]", "not a JSON object"},
      {good.substr(0, good.size() / 2), "record"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRecord(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_THAT(parsed.error().Message(), HasSubstr(c.why)) << c.text;
  }
}

}  // namespace
}  // namespace stw::state
