#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/state/sqlite_sides.h"
#include "services/stowline-worker/state/sqlite_statements.h"
#include "services/stowline-worker/state/state.h"

namespace stw::state {
namespace {

constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS worker_repo_state (
  repo_full_name TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  private INTEGER NOT NULL DEFAULT 0,
  pushed_at TEXT,
  archive_format TEXT NOT NULL,
  archive_key TEXT,
  archive_sha256 TEXT,
  archive_size_bytes INTEGER,
  status TEXT NOT NULL CHECK (status IN ('ok', 'empty', 'too_large', 'failed', 'missing', 'withheld')),
  last_error TEXT,
  last_attempt_at TEXT,
  last_backed_up_at TEXT,
  missing_since TEXT,
  updated_at TEXT NOT NULL
))";

constexpr const char* kSelect =
    "SELECT repo_full_name, display_name, private, pushed_at, archive_format, archive_key, "
    "archive_sha256, archive_size_bytes, status, last_error, last_attempt_at, last_backed_up_at, "
    "missing_since, updated_at FROM worker_repo_state ORDER BY repo_full_name";

constexpr const char* kUpsert =
    "INSERT INTO worker_repo_state (repo_full_name, display_name, private, pushed_at, "
    "archive_format, archive_key, archive_sha256, archive_size_bytes, status, last_error, "
    "last_attempt_at, last_backed_up_at, missing_since, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT (repo_full_name) DO UPDATE SET display_name = excluded.display_name, "
    "private = excluded.private, pushed_at = excluded.pushed_at, "
    "archive_format = excluded.archive_format, archive_key = excluded.archive_key, "
    "archive_sha256 = excluded.archive_sha256, archive_size_bytes = excluded.archive_size_bytes, "
    "status = excluded.status, last_error = excluded.last_error, "
    "last_attempt_at = excluded.last_attempt_at, last_backed_up_at = excluded.last_backed_up_at, "
    "missing_since = excluded.missing_since, updated_at = excluded.updated_at";

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string DatabaseURI(std::string_view path, bool read_only) {
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3F";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  uri += read_only ? "?mode=ro" : "?mode=rwc";
  return uri;
}

namespace {

// A run killed while committing leaves a hot rollback journal that only a
// writable connection may roll back; a read-only open would fail on it until
// the next writing run. Rolling it back restores the last committed state,
// which is what every reader is meant to see. Without the right to write,
// the read-only open reports the journal.
void RecoverInterruptedWrite(const std::string& path) {
  if (!FileExists(path + "-journal")) return;
  std::string uri = DatabaseURI(path, false);
  uri.pop_back();  // "mode=rw": never create the file
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_URI | SQLITE_OPEN_READWRITE, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, static_cast<int>(settings::kStateBusyTimeout.count()));
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
}

Error OpenError(sqlite3* db, const std::string& path) {
  if (db != nullptr && sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
    return Errorf(
        "state: open {}: an interrupted run left an unfinished write in {}-journal, which "
        "only a process allowed to write the file can roll back; run the worker once by "
        "the file's owner",
        path, path);
  }
  return Errorf("state: open {}: {}", path, SQLiteError(db));
}

// The state names every private repository: a new state file is its
// owner's only, as the archives are (SQLite gives its journals the same
// mode).
void CreateOwnerOnly(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// The schema version recorded in the open file.
Result<int> SchemaVersion(sqlite3* db) {
  Statement pragma(db, "PRAGMA user_version");
  if (!pragma.ok() || sqlite3_step(pragma.get()) != SQLITE_ROW) return Fail(SQLiteError(db));
  return static_cast<int>(sqlite3_column_int64(pragma.get(), 0));
}

// Refuses a file a newer worker wrote; a writable open of an older one
// marks it with this worker's version, so that an older worker that knows
// versions refuses it in turn.
stw::Status CheckSchemaVersion(sqlite3* db, const std::string& path, bool read_only) {
  auto version = SchemaVersion(db);
  if (!version) return Fail(Errorf("state: open {}: {}", path, version.error()));
  if (*version > kSchemaVersion) {
    return Fail(Errorf(
        "state: {} was written by a newer worker (state schema version {}; this worker reads "
        "version {} and older), and this worker would misread what it records: run the newer "
        "worker, or go back to this version as the operator's reference describes (a copy of the "
        "state file this version wrote, or a new state file)",
        path, *version, kSchemaVersion));
  }
  if (read_only || *version == kSchemaVersion) return Ok();
  const std::string set = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
  if (sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(Errorf("state: open {}: record the schema version: {}", path, SQLiteError(db)));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<SQLite>> SQLite::OpenSQLite(const Context& /*ctx*/, const std::string& path,
                                                   bool read_only) {
  if (path.empty()) return Fail(Errorf("state: DB_PATH is empty"));
  if (read_only && !FileExists(path)) return std::unique_ptr<SQLite>(new SQLite(nullptr));
  if (read_only) RecoverInterruptedWrite(path);
  if (!read_only) CreateOwnerOnly(path);

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX |
                    (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::unique_ptr<SQLite> store;
  const int rc = sqlite3_open_v2(DatabaseURI(path, read_only).c_str(), &db, flags, nullptr);
  store.reset(new SQLite(db));  // owns db from here on, whatever happened
  if (rc != SQLITE_OK) return Fail(Errorf("state: open {}: {}", path, SQLiteError(db)));
  sqlite3_busy_timeout(db, static_cast<int>(settings::kStateBusyTimeout.count()));
  // Opening is lazy: reading the schema proves the file is a database.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Fail(OpenError(db, path));
  }
  STW_TRY(CheckSchemaVersion(db, path, read_only));
  if (!read_only && sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Errorf("state: create worker_repo_state in {}: {}", path, SQLiteError(db)));
  }
  if (!read_only) {
    for (size_t i = 0; i < kSideTables; ++i) {
      auto has = store->HasTable(kSides[i].table);
      if (!has) return Fail(Errorf("state: open {}: {}", path, has.error()));
      store->sides_[i] = *has;
    }
  }
  return store;
}

// Owners close the store with Close and report its failure. Here only a
// store dropped on a way out that already failed is left: nothing can be
// reported any more, and sqlite3_close_v2 still frees the connection once
// its last statement is finalized.
SQLite::~SQLite() { (void)CloseDatabase(); }

stw::Status SQLite::Close() { return CloseDatabase(); }

stw::Status SQLite::CloseDatabase() {
  if (db_ == nullptr) return Ok();
  // A group never committed is not kept.
  if (grouped_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  grouped_ = false;
  prepared_.clear();
  const int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Errorf("state: close: {}", sqlite3_errstr(rc)));
  return Ok();
}

Result<std::vector<Repo>> SQLite::Load(const Context& /*ctx*/) {
  std::vector<Repo> rows;
  if (db_ == nullptr) return rows;
  {
    Statement exists(
        db_,
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'worker_repo_state'");
    if (!exists.ok() || sqlite3_step(exists.get()) != SQLITE_ROW) {
      return Fail(Errorf("state: load: {}", SQLiteError(db_)));
    }
    if (sqlite3_column_int64(exists.get(), 0) == 0) return rows;
  }
  Statement select(db_, kSelect);
  if (!select.ok()) return Fail(Errorf("state: load: {}", SQLiteError(db_)));
  for (;;) {
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(Errorf("state: load: {}", SQLiteError(db_)));
    sqlite3_stmt* s = select.get();
    Repo row;
    row.FullName = ColumnText(s, 0);
    row.DisplayName = ColumnText(s, 1);
    row.Private = sqlite3_column_int64(s, 2) != 0;
    row.ArchiveFormat = ColumnText(s, 4);
    row.ArchiveKey = ColumnText(s, 5);
    row.ArchiveSHA256 = ColumnText(s, 6);
    row.ArchiveSize = sqlite3_column_int64(s, 7);
    row.Status = ColumnText(s, 8);
    row.LastError = ColumnText(s, 9);
    const std::pair<int, Time*> times[] = {{3, &row.PushedAt},
                                           {10, &row.LastAttemptAt},
                                           {11, &row.LastBackedUpAt},
                                           {12, &row.MissingSince},
                                           {13, &row.UpdatedAt}};
    for (const auto& [column, field] : times) {
      auto parsed = ColumnTime(s, column);
      if (!parsed) return Fail(Errorf("state: load {}: {}", row.FullName, parsed.error()));
      *field = *parsed;
    }
    rows.push_back(std::move(row));
  }
  for (const SideTable& side : kSides) {
    auto has = HasTable(side.table);
    if (!has) return Fail(Errorf("state: load: {}", has.error()));
    if (!*has) continue;
    Statement facts(db_, SelectSide(side));
    if (!facts.ok()) return Fail(Errorf("state: load: {}", SQLiteError(db_)));
    for (;;) {
      const int rc = sqlite3_step(facts.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(Errorf("state: load: {}", SQLiteError(db_)));
      const std::string name = ColumnText(facts.get(), 0);
      // Rows come ordered by name, compared byte by byte as here.
      const auto it =
          std::lower_bound(rows.begin(), rows.end(), name,
                           [](const Repo& r, const std::string& n) { return r.FullName < n; });
      if (it == rows.end() || it->FullName != name) continue;
      if (auto read = side.read(*it, ColumnText(facts.get(), 1)); !read)
        return Fail(Errorf("state: load {}: {}", name, read.error()));
    }
  }
  return rows;
}

namespace {

stw::Status Upsert(sqlite3* db, sqlite3_stmt* s, const Repo& row, const std::string& updated_at) {
  const Resetting resetting(s);
  BindText(s, 1, row.FullName);
  BindText(s, 2, row.DisplayName);
  sqlite3_bind_int64(s, 3, row.Private ? 1 : 0);
  BindText(s, 4, TimeText(row.PushedAt));
  BindText(s, 5, row.ArchiveFormat);
  BindText(s, 6, row.ArchiveKey);
  BindText(s, 7, row.ArchiveSHA256);
  if (row.ArchiveKey.empty()) {
    sqlite3_bind_null(s, 8);
  } else {
    sqlite3_bind_int64(s, 8, row.ArchiveSize);
  }
  BindText(s, 9, row.Status);
  BindText(s, 10, row.LastError);
  BindText(s, 11, TimeText(row.LastAttemptAt));
  BindText(s, 12, TimeText(row.LastBackedUpAt));
  BindText(s, 13, TimeText(row.MissingSince));
  BindText(s, 14, updated_at);
  if (sqlite3_step(s) != SQLITE_DONE) {
    return Fail(Errorf("state: save {}: {}", row.FullName, SQLiteError(db)));
  }
  return Ok();
}

}  // namespace

stw::Status SQLite::Save(const Context& /*ctx*/, const Repo& row) {
  if (db_ == nullptr) return Fail(Errorf("state: the store is read-only"));
  STW_TRY(Validate(row));
  // Some failures roll the whole transaction back; a save after that would
  // be kept while the group's earlier ones are lost.
  if (grouped_ && sqlite3_get_autocommit(db_) != 0)
    return Fail(Errorf("state: save {}: the group of saves was rolled back", row.FullName));
  for (size_t i = 0; i < kSideTables; ++i) {
    if (sides_[i] || !kSides[i].text(row).empty()) return SaveWithSides(row);
  }
  return UpsertRow(row);
}

stw::Status SQLite::UpsertRow(const Repo& row) {
  auto upsert = Prepared(kUpsert);
  if (!upsert) return Fail(Errorf("state: save {}: {}", row.FullName, upsert.error()));
  return Upsert(db_, *upsert, row, text::FormatRFC3339(Clock(), text::Zone::kUTC));
}

Result<sqlite3_stmt*> SQLite::Prepared(const std::string& sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Fail(SQLiteError(db_));
    }
    it = prepared_.emplace(sql, std::unique_ptr<sqlite3_stmt, Finalize>(stmt)).first;
  }
  return it->second.get();
}

void SQLite::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// The row and the facts beside it change together, so that a fact never
// describes an archive the row does not record.
stw::Status SQLite::SaveWithSides(const Repo& row) {
  const auto failed = [&] {
    return Fail(Errorf("state: save {}: {}", row.FullName, SQLiteError(db_)));
  };
  Transaction transaction(db_, grouped_);
  if (!transaction.began()) return failed();
  STW_TRY(UpsertRow(row));
  std::array<bool, kSideTables> created = sides_;
  for (size_t i = 0; i < kSideTables; ++i) {
    const SideTable& side = kSides[i];
    const std::string value = side.text(row);
    if (!created[i]) {
      if (value.empty()) continue;
      if (sqlite3_exec(db_, CreateSide(side).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return failed();
      created[i] = true;
    }
    auto fact = Prepared(value.empty() ? DeleteSide(side) : UpsertSide(side));
    if (!fact) return failed();
    const Resetting resetting(*fact);
    BindText(*fact, 1, row.FullName);
    if (!value.empty()) BindText(*fact, 2, value);
    if (sqlite3_step(*fact) != SQLITE_DONE) return failed();
  }
  if (!transaction.Commit()) return failed();
  sides_ = created;
  return Ok();
}

stw::Status SQLite::BeginGroup() {
  if (db_ == nullptr) return Fail(Errorf("state: the store is read-only"));
  if (grouped_) return Fail(Errorf("state: a group of saves is already open"));
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(Errorf("state: begin: {}", SQLiteError(db_)));
  grouped_ = true;
  group_sides_ = sides_;
  return Ok();
}

stw::Status SQLite::CommitGroup() {
  if (!grouped_) return Fail(Errorf("state: no group of saves is open"));
  grouped_ = false;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return Ok();
  Error err = Errorf("state: commit: {}", SQLiteError(db_));
  // A commit that failed may leave the transaction open (a busy file).
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sides_ = group_sides_;
  return Fail(std::move(err));
}

Result<bool> SQLite::HasTable(const char* table) const {
  Statement exists(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!exists.ok()) return Fail(SQLiteError(db_));
  sqlite3_bind_text(exists.get(), 1, table, -1, SQLITE_STATIC);
  if (sqlite3_step(exists.get()) != SQLITE_ROW) return Fail(SQLiteError(db_));
  return sqlite3_column_int64(exists.get(), 0) != 0;
}

}  // namespace stw::state
