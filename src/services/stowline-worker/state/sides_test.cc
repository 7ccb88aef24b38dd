// The texts a companion row keeps to compare the next run with: each kind's
// in a table of its own, and a file that kept them all in worker_repo_refs
// read as before and moved row by row.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "services/stowline-worker/state/sqlite_files_test.h"
#include "services/stowline-worker/state/state.h"
#include "tests/support/temp_dir.h"

namespace stw::state {
namespace {

using stw::testing::TempDir;
using testing::Open;
using testing::Query;
using testing::Row;

const std::string kTables =
    "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
    "ORDER BY name)";

struct Kind {
  std::string name;
  std::string table;
  std::string column;
  std::string text;  // in the kind's own format
};

const Kind kKinds[] = {
    {"o/r#metadata", "worker_repo_checkpoints", "checkpoints",
     "issues 2026-03-01T10:00:00Z \"e1\"\nlabels - \"e2\""},
    {"o/r#assets", "worker_repo_assets", "manifest", R"({"etag":"\"e3\"","releases":[]})"},
    {"o/r#lfs", "worker_repo_lfs", "manifest", R"({"objects":[]})"},
    // Last, so that the others have left its table when a test reads it.
    {"o/r.wiki", "worker_repo_refs", "refs_fingerprint", std::string(64, 'c')},
};

Repo WithText(const Kind& kind, const std::string& text) {
  Repo row = Row(kind.name);
  row.RemoteRefs = text;
  return row;
}

// What a file of schema version 1 holds: every kind's text in
// worker_repo_refs, as that version wrote it.
std::string VersionOneFile(const TempDir& dir) {
  const std::string path = (dir / "state.db").string();
  {
    auto store = Open(path);
    for (const Kind& kind : kKinds) EXPECT_TRUE(store->Save(Background(), Row(kind.name)));
  }
  std::string sql =
      "PRAGMA user_version = 1; CREATE TABLE worker_repo_refs (repo_full_name TEXT PRIMARY "
      "KEY, refs_fingerprint TEXT NOT NULL);";
  for (const Kind& kind : kKinds) {
    sql += fmt::format(" INSERT INTO worker_repo_refs VALUES ('{}', '{}');", kind.name, kind.text);
  }
  Query(path, sql);
  return path;
}

// Every kind's row loads with its text, and with changed after it.
void ExpectTexts(SQLite& store, const std::string& why, const std::string& changed = "") {
  auto rows = store.Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  for (const Kind& kind : kKinds) {
    const auto row = std::ranges::find(*rows, kind.name, &Repo::FullName);
    ASSERT_NE(row, rows->end()) << kind.name;
    EXPECT_EQ(row->RemoteRefs, kind.text + changed) << kind.name << ": " << why;
  }
}

TEST(SidesTest, EachKindsTextIsKeptInATableOfItsOwn) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  auto store = Open(path);
  ASSERT_TRUE(store->Save(Background(), Row("o/r")));
  std::set<std::string> tables = {"worker_repo_state"};
  for (const Kind& kind : kKinds) {
    ASSERT_TRUE(store->Save(Background(), WithText(kind, kind.text))) << kind.name;
    // The first row with such a text makes its table, and only that one.
    tables.insert(kind.table);
    EXPECT_EQ(Query(path, kTables), fmt::format("{}\n", fmt::join(tables, ","))) << kind.name;
    EXPECT_EQ(
        Query(path, fmt::format("SELECT repo_full_name, {} FROM {}", kind.column, kind.table)),
        kind.name + "|" + kind.text + "\n");
  }
  ExpectTexts(*Open(path, true), "read back");

  for (const Kind& kind : kKinds) {
    ASSERT_TRUE(store->Save(Background(), Row(kind.name))) << kind.name;
    EXPECT_EQ(Query(path, fmt::format("SELECT count(*) FROM {}", kind.table)), "0\n") << kind.name;
  }
  auto rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  for (const Repo& row : *rows) EXPECT_EQ(row.RemoteRefs, "") << row.FullName;
}

// A file the version before wrote is read as it was; each save of a row
// moves its text into its own table, and a text left behind in
// worker_repo_refs never wins over the row's own table.
TEST(SidesTest, AFileOfTheVersionBeforeIsReadAsBeforeAndMovedRowByRow) {
  TempDir dir;
  const std::string path = VersionOneFile(dir);
  ExpectTexts(*Open(path, true), "read-only, before any save");
  EXPECT_EQ(Query(path, "PRAGMA user_version"), "1\n");

  auto store = Open(path);
  EXPECT_EQ(Query(path, "PRAGMA user_version"), fmt::format("{}\n", kSchemaVersion));
  ExpectTexts(*store, "before any save");
  for (const Kind& kind : kKinds) {
    ASSERT_TRUE(store->Save(Background(), WithText(kind, kind.text))) << kind.name;
    EXPECT_EQ(
        Query(path, fmt::format("SELECT repo_full_name, {} FROM {}", kind.column, kind.table)),
        kind.name + "|" + kind.text + "\n");
    ExpectTexts(*store, "after saving " + kind.name);
  }
  EXPECT_EQ(Query(path, "SELECT repo_full_name FROM worker_repo_refs"), "o/r.wiki\n");

  Query(path, "INSERT INTO worker_repo_refs VALUES ('o/r#lfs', 'left behind')");
  ExpectTexts(*Open(path, true), "with a text left behind");
}

// A group that is rolled back takes the moves along: each text stays where
// the file had it, in worker_repo_refs or its own table, and the tables made
// for them are gone.
TEST(SidesTest, AGroupRolledBackLeavesBothTablesAsTheyWere) {
  TempDir dir;
  const std::string path = VersionOneFile(dir);
  const Kind& moved = kKinds[1];
  ASSERT_TRUE(Open(path)->Save(Background(), WithText(moved, moved.text)));
  const std::string refs = Query(path, "SELECT * FROM worker_repo_refs ORDER BY 1");
  const std::string own = Query(path, fmt::format("SELECT * FROM {}", moved.table));
  {
    auto store = Open(path);
    ASSERT_TRUE(store->BeginGroup());
    for (const Kind& kind : kKinds)
      ASSERT_TRUE(store->Save(Background(), WithText(kind, kind.text + " changed"))) << kind.name;
    ExpectTexts(*store, "inside the group", " changed");
    ASSERT_TRUE(store->Close());
  }
  EXPECT_EQ(Query(path, kTables), "worker_repo_assets,worker_repo_refs,worker_repo_state\n");
  EXPECT_EQ(Query(path, "SELECT * FROM worker_repo_refs ORDER BY 1"), refs);
  EXPECT_EQ(Query(path, fmt::format("SELECT * FROM {}", moved.table)), own);
  ExpectTexts(*Open(path, true), "after the rollback");
}

}  // namespace
}  // namespace stw::state
