// A metadata archive's bytes: a gzip-compressed tar of named files, written
// so that the same files always give the same bytes (names in order, no
// times, no owners), and read back strictly.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::metadata {

// Paths ("issues/12.json") and their contents.
using Files = std::map<std::string, std::string, std::less<>>;

Result<std::string> PackFiles(const Files& files);

// Fails on anything this package's writer does not make: another entry
// type, a bad header checksum, a truncated or corrupt stream, bytes after
// its end.
Result<Files> UnpackFiles(std::string_view packed);

}  // namespace stw::metadata
