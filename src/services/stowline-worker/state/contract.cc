#include "services/stowline-worker/state/contract.h"

#include "platform/text/rfc3339.h"
#include "tests/support/temp_dir.h"

namespace stw::state {
namespace {

Repo Row(const std::string& name) {
  Repo r;
  r.FullName = name;
  r.DisplayName = name;
  r.ArchiveFormat = "bundle";
  r.Status = std::string(kOK);
  return r;
}

// Everything but the save time, which a store may set itself.
void ExpectSameRow(Repo got, const Repo& want) {
  got.UpdatedAt = want.UpdatedAt;
  EXPECT_EQ(got, want) << got.FullName;
}

TEST_P(StoreContract, SavedRowsLoadBackOrderedByName) {
  stw::testing::TempDir scratch;
  auto store = GetParam().make(scratch.str());
  Repo full = Row("octo/b");
  full.DisplayName = "Octo/B";
  full.Private = true;
  full.PushedAt = *text::ParseRFC3339("2026-03-01T10:00:00.5Z");
  full.ArchiveKey = "octo__b.bundle";
  full.ArchiveSHA256 = std::string(64, 'a');
  full.ArchiveSize = 1234;
  full.Status = std::string(kFailed);
  full.LastError = "clone failed";
  full.LastAttemptAt = *text::ParseRFC3339("2026-03-02T00:00:00Z");
  full.LastBackedUpAt = *text::ParseRFC3339("2026-03-01T00:00:00Z");
  for (const Repo& row : {full, Row("octo/c"), Row("octo/a")}) {
    ASSERT_TRUE(store->Save(Background(), row).has_value()) << row.FullName;
  }
  auto rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  ExpectSameRow((*rows)[0], Row("octo/a"));
  ExpectSameRow((*rows)[1], full);
  ExpectSameRow((*rows)[2], Row("octo/c"));
}

TEST_P(StoreContract, SavingANameAgainReplacesItsRow) {
  stw::testing::TempDir scratch;
  auto store = GetParam().make(scratch.str());
  Repo row = Row("octo/a");
  ASSERT_TRUE(store->Save(Background(), row).has_value());
  row.Status = std::string(kMissing);
  ASSERT_TRUE(store->Save(Background(), row).has_value());
  auto rows = store->Load(Background());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, "missing");
}

TEST_P(StoreContract, FactsBesideARowTravelWithItAndClearWithIt) {
  stw::testing::TempDir scratch;
  auto store = GetParam().make(scratch.str());
  Repo plain = Row("octo/a");
  plain.DefaultBranch = "develop";
  plain.PullRefs = {std::string(64, 'e'),
                    std::chrono::system_clock::time_point(std::chrono::seconds(1797565855))};
  plain.Starred = true;
  Repo wiki = Row("octo/a.wiki");
  wiki.RemoteRefs = std::string(64, 'f');
  ASSERT_TRUE(store->Save(Background(), plain).has_value());
  ASSERT_TRUE(store->Save(Background(), wiki).has_value());
  auto rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  ExpectSameRow((*rows)[0], plain);
  ExpectSameRow((*rows)[1], wiki);

  wiki.RemoteRefs.clear();
  wiki.Status = std::string(kFailed);
  plain.DefaultBranch.clear();
  plain.PullRefs = {};
  plain.Starred = false;
  ASSERT_TRUE(store->Save(Background(), wiki).has_value());
  ASSERT_TRUE(store->Save(Background(), plain).has_value());
  rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ExpectSameRow((*rows)[0], plain);
  ExpectSameRow((*rows)[1], wiki);
}

// The rows beside one repository each keep their own text in RemoteRefs,
// whatever format their kind writes there, and clearing one leaves the
// others.
TEST_P(StoreContract, EachCompanionKeepsItsOwnRemoteRefs) {
  stw::testing::TempDir scratch;
  auto store = GetParam().make(scratch.str());
  std::vector<Repo> rows = {Row("octo/a"), Row("octo/a#assets"), Row("octo/a#lfs"),
                            Row("octo/a#metadata"), Row("octo/a.wiki")};
  rows[1].RemoteRefs = R"({"etag":"\"e1\"","releases":[]})";
  rows[2].RemoteRefs = R"({"objects":[]})";
  rows[3].RemoteRefs = "issues - \"e2\"";
  rows[4].RemoteRefs = std::string(64, 'f');
  const auto expect_rows = [&] {
    auto loaded = store->Load(Background());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    ASSERT_EQ(loaded->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) ExpectSameRow((*loaded)[i], rows[i]);
  };
  for (const Repo& row : rows) ASSERT_TRUE(store->Save(Background(), row).has_value());
  expect_rows();
  for (size_t cleared = 1; cleared < rows.size(); ++cleared) {
    rows[cleared].RemoteRefs.clear();
    ASSERT_TRUE(store->Save(Background(), rows[cleared]).has_value());
    expect_rows();
  }
}

// A group's saves read back at once and are kept when it commits; groups do
// not nest.
TEST_P(StoreContract, AGroupOfSavesIsKeptWhenItCommits) {
  stw::testing::TempDir scratch;
  auto store = GetParam().make(scratch.str());
  ASSERT_TRUE(store->Save(Background(), Row("octo/a")).has_value());
  ASSERT_TRUE(store->BeginGroup().has_value());
  EXPECT_FALSE(store->BeginGroup().has_value());
  Repo wiki = Row("octo/b.wiki");
  wiki.RemoteRefs = std::string(64, 'f');
  Repo replaced = Row("octo/a");
  replaced.Status = std::string(kFailed);
  for (const Repo& row : {wiki, replaced}) {
    ASSERT_TRUE(store->Save(Background(), row).has_value()) << row.FullName;
  }
  EXPECT_EQ(store->Load(Background())->size(), 2u);
  ASSERT_TRUE(store->CommitGroup().has_value());
  EXPECT_FALSE(store->CommitGroup().has_value());
  auto rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  ExpectSameRow((*rows)[0], replaced);
  ExpectSameRow((*rows)[1], wiki);
  // Saves after the group are kept on their own again.
  ASSERT_TRUE(store->Save(Background(), Row("octo/c")).has_value());
  EXPECT_EQ(store->Load(Background())->size(), 3u);
}

TEST_P(StoreContract, InvalidRowsAreRefused) {
  stw::testing::TempDir scratch;
  auto store = GetParam().make(scratch.str());
  Repo upper = Row("Octo/A");
  Repo nameless = Row("octo/a");
  nameless.DisplayName.clear();
  Repo unknown = Row("octo/a");
  unknown.Status = "skipped";
  for (const Repo& row : {upper, nameless, unknown}) {
    auto saved = store->Save(Background(), row);
    ASSERT_FALSE(saved.has_value()) << row.FullName;
    EXPECT_EQ(saved.error().Message(), Validate(row).error().Message());
  }
  EXPECT_TRUE(store->Load(Background())->empty());
}

}  // namespace
}  // namespace stw::state
