// Archive formats, the words BACKUP_FORMAT takes: a git bundle of every
// branch and tag, or a gzip-compressed tarball of the default branch's tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::settings {

using Format = std::string;

inline constexpr std::string_view kBundle = "bundle";
inline constexpr std::string_view kTarball = "tarball";

// Trimmed and lower-cased "bundle" or "tarball".
Result<Format> ParseFormat(std::string_view text);

}  // namespace stw::settings
