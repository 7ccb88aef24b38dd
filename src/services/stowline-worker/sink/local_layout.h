// The names and checksum lines of the local sink's directory (private to the
// sink module).
#pragma once

#include <string>
#include <string_view>

namespace stw::sink {

inline constexpr std::string_view kChecksumSuffix = ".sha256";
inline constexpr std::string_view kPrevSuffix = ".prev";

// A sidecar's one line, in the format the common checksum tools verify.
inline std::string ChecksumLine(std::string_view digest, std::string_view name) {
  return std::string(digest) + "  " + std::string(name) + "\n";
}

}  // namespace stw::sink
