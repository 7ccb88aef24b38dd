// Private working directories under the temporary root (private to archive).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::archive {

// The absolute temporary root, created with permissions 0700 when missing.
Result<std::string> TempRoot(std::string_view temp_dir, bool create);

// A new directory root/prefix + random suffix, private to its owner.
Result<std::string> MakeWorkDir(const std::string& root, std::string_view prefix);

// The total size of the regular files under dir; links, special files and
// unreadable entries are not counted.
int64_t RegularFileBytes(const std::string& dir);

}  // namespace stw::archive
