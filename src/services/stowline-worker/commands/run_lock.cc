/*
 * Tries the lock file named after the state database and keeps three results apart: an error, the
 * lock itself, or an empty optional when it is held elsewhere.
 */
#include "services/stowline-worker/commands/run_lock.h"

namespace stw::commands {

Result<std::optional<files::FileLock>> LockRun(const Context& ctx, const std::string& db_path,
                                               const logging::Logger& log) {
  auto attempt = files::FileLock::TryAcquire(db_path + ".lock");
  if (!attempt) return Fail(Errorf("state: {}", attempt.error()));
  if (attempt->lock) return std::move(attempt->lock);
  constexpr std::string_view kMessage = "Another run is using the state file; this run exits";
  // The holder's pid is logged only when it is known, above zero.
  if (attempt->holder_pid > 0) {
    log.Warn(ctx, kMessage, {{"state_file", db_path}, {"pid", attempt->holder_pid}});
  } else {
    log.Warn(ctx, kMessage, {{"state_file", db_path}});
  }
  return std::optional<files::FileLock>();
}

}  // namespace stw::commands
