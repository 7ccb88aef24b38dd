// The characters of archive names and sink keys: ASCII letters, digits, "-",
// "." and "_". A key so made never names a subdirectory and is stored alike
// by every file system and object store.
#pragma once

namespace stw::settings {

constexpr bool IsArchiveNameChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '.' || r == '_';
}

}  // namespace stw::settings
