/*
 * Exercises the SQLite store on real files in temporary directories, along with the text formats
 * kept in its tables and the key names of archives. Tests usually take a valid row from Row,
 * change the fields of interest, save it through Open's store and compare what Load returns. Query
 * works on the same file by its path, apart from the store, so a test can check the stored text or
 * put damaged text in its place. Where a test needs a later connection, it lets the first store go
 * out of scope or closes it, then opens the path again.
 */
#include "services/stowline-worker/state/state.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/process/process.h"
#include "platform/text/rfc3339.h"
#include "services/stowline-worker/state/contract.h"
#include "services/stowline-worker/state/sqlite_files_test.h"
#include "tests/support/temp_dir.h"

namespace stw::state {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using stw::testing::TempDir;
using testing::At;
using testing::Open;
using testing::Query;
using testing::Row;

// Runs the shared StoreContract tests against the SQLite store, on a state.db in the scratch
// directory the suite passes in. The last lambda makes the test names end in "sqlite" instead of
// googletest's default index.
INSTANTIATE_TEST_SUITE_P(SQLite, StoreContract,
                         ::testing::Values(StoreUnderTest{
                             "sqlite",
                             [](const std::string& scratch) -> std::shared_ptr<Store> {
                               auto store =
                                   SQLite::OpenSQLite(Background(), scratch + "/state.db", false);
                               // The unique_ptr converts to the shared_ptr<Store> the factory
                               // returns, so the suite sees the interface alone.
                               return std::move(*store);
                             }}),
                         [](const auto& param_info) { return param_info.param.name; });

// Saves one row with many fields set and one nearly bare, then checks them twice: as raw column
// text, which pins the column order and the stored formats, and as loaded values. Unset times and
// empty strings are stored as NULL.
TEST(StateTest, RowsRoundTripWithNullsAndUtcTimes) {
  TempDir dir;
  const std::string path = (dir / "app.db").string();
  auto store = Open(path);
  // A fixed clock makes updated_at predictable; the quarter second shows that fractions are kept.
  store->Clock = [] { return At("2026-01-02T03:04:05.25Z"); };

  Repo full = Row("octo/repo");
  full.DisplayName = "Octo/Repo";
  full.Private = true;
  // Given with an offset on purpose: 12:00 at +02:00 must be stored as 10:00:00Z.
  full.PushedAt = At("2026-01-01T12:00:00+02:00");
  full.ArchiveKey = "octo__repo.bundle";
  full.ArchiveSHA256 = std::string(64, 'a');
  full.ArchiveSize = 1234;
  // Fractions lose their trailing zeros when written, so .500 is stored as .5, while the nine
  // digits of MissingSince below stay whole.
  full.LastAttemptAt = At("2026-01-01T10:00:00.500Z");
  full.LastBackedUpAt = At("2026-01-01T10:00:00Z");
  full.EncryptedTo = "age1one,age1two";
  Repo bare = Row("a/b");
  bare.Status = "failed";
  bare.LastError = "clone a/b: exit status 128";
  bare.ArchiveSize = 99;  // without a key, the size is not stored
  bare.MissingSince = At("2025-12-31T23:59:59.123456789Z");
  ASSERT_TRUE(store->Save(Background(), full).has_value());
  ASSERT_TRUE(store->Save(Background(), bare).has_value());

  EXPECT_EQ(
      Query(path, "SELECT * FROM worker_repo_state ORDER BY repo_full_name"),
      "a/b|a/b|0|NULL|bundle|NULL|NULL|NULL|failed|clone a/b: exit status 128|NULL|NULL|2025-12-31T23:59:59.123456789Z|2026-01-02T03:04:05.25Z\n"
      "octo/repo|Octo/Repo|1|2026-01-01T10:00:00Z|bundle|octo__repo.bundle|" +
          std::string(64, 'a') +
          "|1234|ok|NULL|2026-01-01T10:00:00.5Z|2026-01-01T10:00:00Z|NULL|2026-01-02T03:04:05.25Z\n");

  // The row without recipients gets no entry here, not an empty one.
  EXPECT_EQ(Query(path, "SELECT * FROM worker_repo_encryption"), "octo/repo|age1one,age1two\n");

  auto rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // Save takes the row by const reference, so neither the dropped size nor the UpdatedAt stamp
  // shows in the caller's copies. Both are set by hand to what Load must return.
  bare.ArchiveSize = 0;
  bare.UpdatedAt = full.UpdatedAt = At("2026-01-02T03:04:05.25Z");
  // Load orders by name, so a/b comes first although it was saved second. Repo's defaulted ==
  // compares every field, which also covers the facts kept in side tables.
  EXPECT_EQ((*rows)[0], bare);
  EXPECT_EQ((*rows)[1], full);
}

TEST(StateTest, SaveReplacesTheRowOfItsName) {
  TempDir dir;
  auto store = Open((dir / "app.db").string());
  TimePoint now = At("2026-01-01T00:00:00Z");
  // Captures now by reference, so moving now forward below moves the store's clock too.
  store->Clock = [&now] { return now; };
  Repo row = Row("o/r");
  ASSERT_TRUE(store->Save(Background(), row).has_value());
  row.Status = "missing";
  now += 1h;
  ASSERT_TRUE(store->Save(Background(), row).has_value());
  auto rows = *store->Load(Background());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "missing");
  // The second save stamps the row again: the time is one hour after the first, not the time the
  // row was created.
  EXPECT_EQ(rows[0].UpdatedAt, now);
}

// Each case starts from a valid row and spoils one field, so the message can come from that
// field's check alone. The messages are compared whole: a change of wording in Validate has to be
// made here as well.
TEST(StateTest, SaveValidatesTheRow) {
  TempDir dir;
  auto store = Open((dir / "app.db").string());
  struct Case {
    std::function<void(Repo&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](Repo& r) { r.FullName = "Octo/Repo"; },
       R"(state: repository name "Octo/Repo" must be lowercase owner/name)"},
      {[](Repo& r) { r.FullName = ""; },
       R"(state: repository name "" must be lowercase owner/name)"},
      {[](Repo& r) { r.DisplayName = ""; }, "state: o/r has no display name"},
      {[](Repo& r) { r.ArchiveFormat = ""; }, "state: o/r has no archive format"},
      {[](Repo& r) { r.Status = "skipped"; }, R"(state: o/r has invalid status "skipped")"},
  };
  for (const auto& c : cases) {
    Repo row = Row("o/r");
    c.change(row);
    EXPECT_EQ(store->Save(Background(), row).error().Message(), c.message);
  }
  for (const char* s : {"ok", "empty", "too_large", "failed", "missing", "withheld"})
    EXPECT_TRUE(Valid(s));
  // Statuses are matched with their case: "ok" is valid, "OK" is not.
  EXPECT_FALSE(Valid("OK"));
}

// Rows are saved out of order to show that Load sorts them. Then one row's time is damaged: the
// whole load fails, although the other two rows are still good, and the error names the row and
// the text.
TEST(StateTest, LoadIsOrderedAndStopsAtABadTime) {
  TempDir dir;
  const std::string path = (dir / "app.db").string();
  auto store = Open(path);
  for (const char* name : {"zeta/z", "alpha/a", "mid/m"})
    ASSERT_TRUE(store->Save(Background(), Row(name)).has_value());
  auto rows = *store->Load(Background());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].FullName, "alpha/a");
  EXPECT_EQ(rows[2].FullName, "zeta/z");

  // Written past the store, since a Time field cannot hold text that is not a time.
  Query(path,
        "UPDATE worker_repo_state SET missing_since = 'yesterday' WHERE repo_full_name = 'mid/m'");
  auto bad = store->Load(Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            R"(state: load mid/m: parse time "yesterday": not an RFC 3339 time)");
}

// Follows the list of tables as rows gain facts. A plain row leaves the main table alone in the
// file; the first row with a RemoteRefs or a DefaultBranch brings that fact's table with it.
TEST(StateTest, TablesBesideTheRowsExistOnlyOnceARowHasTheirFact) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  // The inner query sorts the names before group_concat joins them, so the expected lists below
  // are alphabetical.
  const std::string tables =
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
      "ORDER BY name)";
  {
    auto store = Open(path);
    ASSERT_TRUE(store->Save(Background(), Row("o/r")).has_value());
  }
  EXPECT_EQ(Query(path, tables), "worker_repo_state\n");

  Repo wiki = Row("o/r.wiki");
  wiki.RemoteRefs = std::string(64, 'c');
  {
    auto store = Open(path);
    ASSERT_TRUE(store->Save(Background(), wiki).has_value());
  }
  EXPECT_EQ(Query(path, tables), "worker_repo_refs,worker_repo_state\n");
  EXPECT_EQ(Query(path, "SELECT * FROM worker_repo_refs"), "o/r.wiki|" + wiki.RemoteRefs + "\n");

  // A later connection, writable or not, reads them back; clearing removes the entry.
  auto reader = Open(path, true);
  auto rows = reader->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  // "o/r" sorts before "o/r.wiki", so the plain row is first, and its missing entry reads as an
  // empty string.
  EXPECT_EQ((*rows)[0].RemoteRefs, "");
  EXPECT_EQ((*rows)[1].RemoteRefs, wiki.RemoteRefs);
  auto writer = Open(path);
  // Saving an empty fact has to delete the old entry, or the next load would bring the stale
  // fingerprint back. The table itself stays, as the list of tables further down shows.
  wiki.RemoteRefs.clear();
  ASSERT_TRUE(writer->Save(Background(), wiki).has_value());
  EXPECT_EQ(Query(path, "SELECT count(*) FROM worker_repo_refs"), "0\n");

  // The default branches get their table the same way.
  Repo plain = Row("o/r");
  plain.DefaultBranch = "trunk";
  ASSERT_TRUE(writer->Save(Background(), plain).has_value());
  EXPECT_EQ(Query(path, tables), "worker_repo_heads,worker_repo_refs,worker_repo_state\n");
  EXPECT_EQ(Query(path, "SELECT * FROM worker_repo_heads"), "o/r|trunk\n");
}

// A chain goes through its own table and comes back whole; a damaged one
// fails the load instead of restoring a wrong set of refs.
TEST(StateTest, AChainIsKeptBesideItsRow) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  Repo row = Row("o/r");
  // Each link holds the refs it changes, and an empty value removes a ref. The third link has no
  // key, digest or size: it records a new ref for which no further archive was stored.
  row.Chain.Links = {
      {"o__r.bundle",
       std::string(64, 'a'),
       900,
       {{"HEAD", "c1"}, {"refs/heads/main", "c1"}, {"refs/tags/v1", "t1"}}},
      {"o__r.bundle.inc-0001",
       std::string(64, 'b'),
       30,
       {{"refs/heads/main", "c2"}, {"refs/tags/v1", ""}}},
      {"", "", 0, {{"refs/heads/topic", "c1"}}},
  };
  // Archives that the chain has replaced must survive the round trip too, though they add nothing
  // to its refs or sizes below.
  row.Chain.Replaced = {{"o__r.bundle.inc-0007", std::string(64, 'c'), 12, {}}};
  row.Chain.ReplacedFull = {"o__r.bundle", std::string(64, 'd'), 800, {}};
  {
    auto store = Open(path);
    ASSERT_TRUE(store->Save(Background(), row).has_value());
  }
  auto rows = Open(path, true)->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Chain, row.Chain);
  // The links are applied in order: the first sets HEAD, main and v1, the second moves main to c2
  // and removes v1, the third adds topic at c1. That leaves three refs.
  EXPECT_EQ(row.Chain.RefsAfter(3),
            (Refs{{"HEAD", "c1"}, {"refs/heads/main", "c2"}, {"refs/heads/topic", "c1"}}));
  // The first link is the full archive, so its 900 bytes do not count: 30 + 0 = 30. The replaced
  // increment's 12 bytes are left out as well.
  EXPECT_EQ(row.Chain.IncrementBytes(), 30);

  // The size is not a number. The expected error gives the row and the line within the chain's
  // text, counted from 1.
  Query(path, "UPDATE worker_repo_chains SET chain = 'link o__r.bundle x notasize'");
  auto damaged = Open(path, true)->Load(Background());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(damaged.error().Message(), ::testing::HasSubstr("state: load o/r: chain line 1"));
}

// Generations go through their own table, each with its time to the
// millisecond; text that is not theirs fails the load.
TEST(StateTest, GenerationsAreKeptBesideTheirRow) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  const auto made = [](int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  };
  Repo row = Row("o/r");
  // Two generations exactly a day apart, oldest first. The first is a single archive whose time
  // has milliseconds; the second is a bundle with an increment, so its links carry refs.
  row.Generations = {
      {made(1797565855250),
       {{"o__r.tar.gz.gen-20261218T035055.250Z", std::string(64, 'a'), 900, {}}}},
      {made(1797652255000),
       {{"o__r.bundle.gen-20261219T035055.000Z", std::string(64, 'b'), 800, {{"HEAD", "c1"}}},
        {"o__r.bundle.inc-0001", std::string(64, 'c'), 30, {{"refs/tags/v1", ""}}}}},
  };
  {
    auto store = Open(path);
    ASSERT_TRUE(store->Save(Background(), row).has_value());
  }
  auto rows = Open(path, true)->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Generations, row.Generations);
  // The key is the archive's own key, ".gen-" and the UTC time with three digits of milliseconds:
  // 1797565855250 ms is 2026-12-18 03:50:55.250.
  EXPECT_EQ(GenerationKey("o__r.tar.gz", made(1797565855250)),
            "o__r.tar.gz.gen-20261218T035055.250Z");
  EXPECT_EQ(GenerationBase("o__r.tar.gz.gen-20261218T035055.250Z"), "o__r.tar.gz");
  // A key without a generation suffix comes back unchanged.
  EXPECT_EQ(GenerationBase("o__r.bundle"), "o__r.bundle");

  // The second text fails on its time, which is no RFC 3339 time. The texts are pasted into the
  // SQL statement, so a new case must not contain a single quote.
  for (const char* bad : {"link o__r.bundle x 1",  // no generation line
                          "generation yesterday\nlink o__r.bundle x 1",
                          "generation 2026-12-18T06:40:55Z\n"}) {  // no archive
    Query(path, std::string("UPDATE worker_repo_generations SET generations = '") + bad + "'");
    EXPECT_FALSE(Open(path, true)->Load(Background()).has_value()) << bad;
  }
}

// Pull refs are a fingerprint and the time they were listed; anything else
// fails the load.
TEST(StateTest, PullRefsThatAreNotAFingerprintAndATimeFailTheLoad) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  Repo row = Row("o/r");
  // The epoch is a real time here, not an unset one, and must be written out as
  // 1970-01-01T00:00:00Z after the fingerprint and a space.
  row.PullRefs = {std::string(64, 'a'), std::chrono::system_clock::time_point{}};
  ASSERT_TRUE(Open(path)->Save(Background(), row).has_value());
  EXPECT_EQ(Query(path, "SELECT pull_refs FROM worker_repo_pull_refs"),
            std::string(64, 'a') + " 1970-01-01T00:00:00Z\n");
  // In turn: no time at all, an empty fingerprint before the space, and a time that does not
  // parse.
  for (const char* bad : {"abc", " 2026-12-18T06:40:55Z", "abc yesterday"}) {
    Query(path, std::string("UPDATE worker_repo_pull_refs SET pull_refs = '") + bad + "'");
    EXPECT_FALSE(Open(path, true)->Load(Background()).has_value()) << bad;
  }
}

// The number is padded to at least four digits but may grow longer, as 12345 shows.
// IncrementNumber returns 0 for a key that is not an increment of the given archive: the archive
// itself, a suffix without a proper number, or another archive's increment.
TEST(StateTest, IncrementKeysNameTheirNumber) {
  EXPECT_EQ(IncrementKey("o__r.bundle", 7), "o__r.bundle.inc-0007");
  EXPECT_EQ(IncrementNumber("o__r.bundle", "o__r.bundle.inc-0007"), 7);
  EXPECT_EQ(IncrementNumber("o__r.bundle", "o__r.bundle.inc-12345"), 12345);
  for (const char* other : {"o__r.bundle", "o__r.bundle.inc-", "o__r.bundle.inc-x1",
                            "o__s.bundle.inc-0001", "o__r.bundle.prev"})
    EXPECT_EQ(IncrementNumber("o__r.bundle", other), 0) << other;
}

TEST(StateTest, ReadOnlyNeverCreatesAnything) {
  TempDir dir;
  const std::string missing = (dir / "missing.db").string();
  // Opening a path without a file succeeds read-only and gives a store with no rows, so a caller
  // need not treat a first run as an error. Saving to it is refused, and the path stays absent.
  auto store = Open(missing, true);
  EXPECT_TRUE(store->Load(Background())->empty());
  EXPECT_EQ(store->Save(Background(), Row("o/r")).error().Message(),
            "state: the store is read-only");
  EXPECT_FALSE(fs::exists(missing));

  // SQLite takes a file of zero bytes for an empty database. It has no state table, which must
  // read as no rows, and the size check shows that nothing was written to it.
  const std::string empty = dir.Write("empty.db", "").string();
  auto empty_store = Open(empty, true);
  EXPECT_TRUE(empty_store->Load(Background())->empty());
  EXPECT_EQ(fs::file_size(empty), 0u);

  // SQLite does not read a file until it is first used, so this failure shows that OpenSQLite
  // reads the database itself rather than leaving the error to the first Load.
  const std::string garbage = dir.Write("garbage.db", std::string(4096, 'x')).string();
  auto opened = SQLite::OpenSQLite(Background(), garbage, true);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().Message().starts_with("state: open " + garbage + ": "))
      << opened.error().Message();
  EXPECT_EQ(SQLite::OpenSQLite(Background(), "", false).error().Message(),
            "state: DB_PATH is empty");
}

// A state file records the schema it was written with, so that a worker
// never reads records it does not know as if they were its own: a file of a
// newer worker is refused by every open, and an older one is marked as
// this worker's once it writes it.
TEST(StateTest, TheSchemaVersionIsRecordedAndANewerOneIsRefused) {
  TempDir dir;
  const std::string ours = (dir / "ours.db").string();
  ASSERT_TRUE(Open(ours)->Save(Background(), Row("o/r")).has_value());
  EXPECT_EQ(Query(ours, "PRAGMA user_version"), fmt::format("{}\n", kSchemaVersion));

  // Written before versions were recorded: read as it is, marked when written.
  const std::string older = (dir / "older.db").string();
  // Any table will do: it makes a real database file whose user_version is still SQLite's default
  // of 0.
  Query(older, "CREATE TABLE t (x INTEGER)");
  ASSERT_NE(Open(older, true), nullptr);
  EXPECT_EQ(Query(older, "PRAGMA user_version"), "0\n");
  // No row is saved here: opening the file writable is enough to mark it with this worker's
  // version, while the read-only open above left it at 0.
  ASSERT_NE(Open(older), nullptr);
  EXPECT_EQ(Query(older, "PRAGMA user_version"), fmt::format("{}\n", kSchemaVersion));

  const std::string newer = (dir / "newer.db").string();
  Query(newer, fmt::format("PRAGMA user_version = {}", kSchemaVersion + 1));
  for (const bool read_only : {true, false}) {
    auto refused = SQLite::OpenSQLite(Background(), newer, read_only);
    ASSERT_FALSE(refused.has_value()) << read_only;
    EXPECT_THAT(refused.error().Message(),
                ::testing::HasSubstr(fmt::format(
                    "{} was written by a newer worker (state schema version {}; this worker "
                    "reads version {} and older)",
                    newer, kSchemaVersion + 1, kSchemaVersion)));
  }
  // The version is checked before any table is created, so even the writable open leaves the newer
  // file without one.
  EXPECT_EQ(Query(newer, "SELECT count(*) FROM sqlite_master"), "0\n");  // left as it was
  EXPECT_EQ(Query(newer, "PRAGMA user_version"), fmt::format("{}\n", kSchemaVersion + 1));
}

// The state names private repositories: a new state file and its journal
// are the owner's only.
TEST(StateTest, ANewStateFileIsTheOwnersOnly) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  auto store = Open(path, false);
  ASSERT_TRUE(store->Save(Background(), Row("o/r")).has_value());
  // Compared for equality, so a missing owner bit fails as much as an extra group or other bit.
  // SQLite gives a journal the permissions of its database file, so the file's mode governs both.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A writer that dies halfway leaves changed pages in the file and the old ones in the journal. The
// next open has to put the old pages back even when it is read-only, or it would load the torn
// row.
TEST(StateTest, ReadOnlyOpensRollBackAWriteThatWasKilled) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  Repo row = Row("o/r");
  row.DisplayName = "O/R";
  ASSERT_TRUE(Open(path)->Save(Background(), row).has_value());

  // A writer killed in the middle of a transaction large enough to spill
  // into the database file leaves a hot journal behind.
  process::Options o;
  o.path = "sqlite3";
  // A cache of one page makes SQLite write changed pages to the file before any commit, and about
  // 2 MB of filler makes sure that happens. The shell started by ".shell" has sqlite3 as its
  // parent, so killing $PPID ends sqlite3 inside the transaction with no chance to clean up.
  o.args = {
      path,
      "PRAGMA cache_size=1; BEGIN; UPDATE worker_repo_state SET display_name = 'torn'; CREATE TABLE filler(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) INSERT INTO filler SELECT randomblob(1000) FROM c;",
      ".shell kill -9 $PPID"};
  o.env = {"PATH=/usr/bin:/bin"};
  EXPECT_EQ(process::Run(Background(), o).term_signal, SIGKILL);
  // Without a journal left behind the rest of the test would prove nothing, so this stops it here.
  ASSERT_TRUE(fs::exists(path + "-journal"));

  auto store = Open(path, true);
  ASSERT_NE(store, nullptr);
  auto rows = store->Load(Background());
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  // The name is the one saved first, not "torn"; the journal is gone, and so is the filler table
  // made in the same transaction.
  EXPECT_EQ((*rows)[0].DisplayName, "O/R");
  EXPECT_FALSE(fs::exists(path + "-journal"));
  EXPECT_EQ(Query(path, "SELECT count(*) FROM sqlite_master WHERE name = 'filler'"), "0\n");
}

TEST(StateTest, PathsWithUriCharactersOpenThatVeryFile) {
  TempDir dir;
  // Each name would lead to another file if put into a URI as it is: "?" and "#" end the path,
  // "%41" decodes to "A" and "%3F" to "?".
  for (const char* name : {"a?b.db", "c#d.db", "e%41f.db", "g%3Fh.db"}) {
    const std::string path = (dir / name).string();
    auto store = Open(path);
    ASSERT_TRUE(store->Save(Background(), Row("o/r")).has_value()) << name;
    ASSERT_TRUE(store->Close().has_value()) << name;
    EXPECT_TRUE(fs::exists(path)) << name;
    EXPECT_EQ(Open(path, true)->Load(Background())->size(), 1u) << name;
  }
  // "%" is escaped as well, so "%3F" in a name becomes "%253F" and decodes back to itself, while a
  // real "?" becomes "%3F". The last "?" starts the query.
  EXPECT_EQ(DatabaseURI("a%3F?#", true), "file:a%253F%3F%23?mode=ro");
}

TEST(StateTest, ALockHeldByAnotherConnectionIsWaitedFor) {
  TempDir dir;
  const std::string path = (dir / "app.db").string();
  auto store = Open(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without a write, so Save meets a locked file
  // from its first try.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::jthread release([other] {
    std::this_thread::sleep_for(500ms);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Saved only once the other connection's write lock is let go.
  EXPECT_TRUE(store->Save(Background(), Row("o/r")).has_value());
  // The thread still uses the other connection, so it must have ended before that handle is
  // closed.
  release.join();
  sqlite3_close(other);

  // Two stores on one file see each other's rows.
  auto second = Open(path);
  ASSERT_TRUE(second->Save(Background(), Row("x/y")).has_value());
  EXPECT_EQ(store->Load(Background())->size(), 2u);
}

// A group the file cannot take keeps none of its rows, nor a table one of
// them created; a group never committed is gone with its store.
TEST(StateTest, AGroupThatFailsOrIsNeverCommittedKeepsNothing) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  auto store = Open(path);
  ASSERT_TRUE(store->Save(Background(), Row("o/kept")).has_value());
  Repo wiki = Row("o/r.wiki");
  wiki.RemoteRefs = std::string(64, 'c');

  // A reader in the middle of a read keeps the commit from taking the file
  // for longer than a writer waits.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  // The group writes a row that needs a new side table and a plain one, so the rollback has to
  // undo both the table and the rows.
  ASSERT_TRUE(store->BeginGroup().has_value());
  ASSERT_TRUE(store->Save(Background(), wiki).has_value());
  ASSERT_TRUE(store->Save(Background(), Row("o/new")).has_value());
  // The open transaction keeps its shared lock after the SELECT is done. Writers may still prepare
  // changes beside it, but a commit needs the file to itself, so CommitGroup waits and then fails.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM worker_repo_state", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto committed = store->CommitGroup();
  ASSERT_FALSE(committed.has_value());
  EXPECT_THAT(committed.error().Message(), ::testing::StartsWith("state: commit: "));
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(Query(path, "SELECT repo_full_name FROM worker_repo_state"), "o/kept\n");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM sqlite_master WHERE name = 'worker_repo_refs'"),
            "0\n");
  // The store goes on, making the table again when a row needs it.
  ASSERT_TRUE(store->Save(Background(), wiki).has_value());
  EXPECT_EQ(Query(path, "SELECT repo_full_name FROM worker_repo_refs"), "o/r.wiki\n");

  ASSERT_TRUE(store->BeginGroup().has_value());
  ASSERT_TRUE(store->Save(Background(), Row("o/lost")).has_value());
  // Close succeeds with a group still open and drops it: the row is not in the file and no journal
  // is left for a later open to roll back.
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(Query(path, "SELECT count(*) FROM worker_repo_state WHERE repo_full_name = 'o/lost'"),
            "0\n");
  EXPECT_FALSE(fs::exists(path + "-journal"));
}

}  // namespace
}  // namespace stw::state
