// One writing run per state file: a second run started while one is under
// way (an overlapping timer, a run started by hand) stops at once instead of
// making and storing every archive a second time.
#pragma once

#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/files/files.h"
#include "platform/logging/logging.h"

namespace stw::commands {

// Locks the lock file beside the state database for the whole run. Nothing
// (and a warning logged) when another process holds it; that run exits 0.
Result<std::optional<files::FileLock>> LockRun(const Context& ctx, const std::string& db_path,
                                               const logging::Logger& log);

}  // namespace stw::commands
