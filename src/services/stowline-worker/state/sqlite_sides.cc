#include "services/stowline-worker/state/sqlite_sides.h"

#include <fmt/format.h>

namespace stw::state {

std::string CreateSide(const SideTable& side) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n  repo_full_name TEXT PRIMARY KEY,\n  {} TEXT NOT NULL\n)",
      side.table, side.column);
}
std::string SelectSide(const SideTable& side) {
  return fmt::format("SELECT repo_full_name, {} FROM {}", side.column, side.table);
}
std::string UpsertSide(const SideTable& side) {
  return fmt::format(
      "INSERT INTO {0} (repo_full_name, {1}) VALUES (?1, ?2) "
      "ON CONFLICT (repo_full_name) DO UPDATE SET {1} = excluded.{1}",
      side.table, side.column);
}
std::string DeleteSide(const SideTable& side) {
  return fmt::format("DELETE FROM {} WHERE repo_full_name = ?1", side.table);
}

}  // namespace stw::state
