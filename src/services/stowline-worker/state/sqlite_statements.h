// What the SQLite store's statements share (private to state): statements
// and transactions released on every way out, and the reading and binding
// of its columns.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/errors/errors.h"
#include "services/stowline-worker/state/state.h"

namespace stw::state {

Error SQLiteError(sqlite3* db);

// Finalizes a prepared statement on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Leaves a kept statement reset and its values unbound, whatever its step
// did, so that it holds nothing open between saves.
class Resetting {
 public:
  explicit Resetting(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Resetting() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Resetting(const Resetting&) = delete;
  Resetting& operator=(const Resetting&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// A write transaction, rolled back unless committed. Inside a group's
// transaction it is a savepoint, so that a failed save undoes only itself.
class Transaction {
 public:
  Transaction(sqlite3* db, bool nested) : db_(db), nested_(nested) {
    began_ = Exec(nested_ ? "SAVEPOINT save_row" : "BEGIN IMMEDIATE");
  }
  ~Transaction() {
    if (!began_ || committed_) return;
    if (nested_) {
      Exec("ROLLBACK TO save_row");
      Exec("RELEASE save_row");
    } else {
      Exec("ROLLBACK");
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool began() const { return began_; }
  bool Commit() {
    committed_ = Exec(nested_ ? "RELEASE save_row" : "COMMIT");
    return committed_;
  }

 private:
  bool Exec(const char* sql) const {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3* db_;
  bool nested_;
  bool began_ = false;
  bool committed_ = false;
};

std::string TimeText(const Time& t);
// An empty value binds NULL.
void BindText(sqlite3_stmt* stmt, int index, const std::string& value);
std::string ColumnText(sqlite3_stmt* stmt, int column);
Result<Time> ColumnTime(sqlite3_stmt* stmt, int column);

}  // namespace stw::state
