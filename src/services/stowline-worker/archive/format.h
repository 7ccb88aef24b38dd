// Archive formats: a git bundle of every branch and tag, or a gzip-compressed
// tarball of the default branch's tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::archive {

using Format = std::string;

inline constexpr std::string_view kBundle = "bundle";
inline constexpr std::string_view kTarball = "tarball";

// "tar.gz" for a tarball, "bundle" for every other format.
std::string_view Extension(std::string_view format);

// Trimmed and lower-cased "bundle" or "tarball".
Result<Format> ParseFormat(std::string_view text);

}  // namespace stw::archive
