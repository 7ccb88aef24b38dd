// Writing a file so that its target is replaced whole or not at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "services/stowline-worker/sink/sink.h"

namespace stw::sink {

// Writes a new ".~stw-" file (mode 0600) in dir through write, flushes it to
// stable storage, runs before_rename when given, then renames it to name.
// On any failure the temporary file is removed and the step's error returned.
Status WriteAtomic(const std::string& dir, std::string_view name,
                   const std::function<Status(const Writer&)>& write,
                   const std::function<Status()>& before_rename);

}  // namespace stw::sink
