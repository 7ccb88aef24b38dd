#include "services/stowline-worker/state/sqlite_statements.h"

#include "platform/text/rfc3339.h"

namespace stw::state {

Error SQLiteError(sqlite3* db) {
  return Errorf("{}", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

std::string TimeText(const Time& t) {
  return t ? text::FormatRFC3339(*t, text::Zone::kUTC) : std::string();
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& value) {
  if (value.empty()) {
    sqlite3_bind_null(stmt, index);
  } else {
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr
             ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
             : std::string();
}

Result<Time> ColumnTime(sqlite3_stmt* stmt, int column) {
  const std::string value = ColumnText(stmt, column);
  if (value.empty()) return Time();
  STW_ASSIGN_OR_RETURN(const TimePoint t, text::ParseRFC3339(value));
  return Time(t);
}

}  // namespace stw::state
