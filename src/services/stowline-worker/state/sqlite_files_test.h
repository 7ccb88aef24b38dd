// What the SQLite store's tests share: rows, times, and the file read as
// the sqlite3 command-line tool reads it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/process/process.h"
#include "platform/text/rfc3339.h"
#include "services/stowline-worker/state/state.h"

namespace stw::state::testing {

inline TimePoint At(const char* rfc3339) { return *text::ParseRFC3339(rfc3339); }

inline Repo Row(const std::string& name) {
  Repo r;
  r.FullName = name;
  r.DisplayName = name;
  r.ArchiveFormat = "bundle";
  r.Status = "ok";
  return r;
}

// What the sqlite3 command-line tool reads from the file.
inline std::string Query(const std::string& db, const std::string& sql) {
  process::Options o;
  o.path = "sqlite3";
  o.args = {"-separator", "|", "-nullvalue", "NULL", db, sql};
  o.env = {"PATH=/usr/bin:/bin"};
  std::string out;
  o.on_stdout = [&out](std::string_view s) { out += s; };
  EXPECT_EQ(process::Run(Background(), o).exit_code, 0);
  return out;
}

inline std::unique_ptr<SQLite> Open(const std::string& path, bool read_only = false) {
  auto store = SQLite::OpenSQLite(Background(), path, read_only);
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

}  // namespace stw::state::testing
