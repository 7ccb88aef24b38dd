// How a repository's Git LFS objects (BACKUP_LFS) are named beside it: one
// state row and one manifest archive that lists every object its history
// referenced, and each object stored once, by its id, for every repository.
#pragma once

#include <string>
#include <string_view>

namespace stw::settings {

// The format word an LFS row records.
inline constexpr std::string_view kLFSFormat = "lfs";

// Recorded as "owner/name#lfs": "#" is in no repository's name.
inline constexpr std::string_view kLFSSuffix = "#lfs";
// The manifest under the repository's key stem with this extension.
inline constexpr std::string_view kLFSExtension = ".lfs.json";
// An object under this prefix and its id: no repository key starts so,
// since an owner holds no "." and every repository key holds "__".
inline constexpr std::string_view kLFSObjectPrefix = "lfs.";

constexpr bool IsLFSName(std::string_view full_name) {
  return full_name.size() > kLFSSuffix.size() && full_name.ends_with(kLFSSuffix);
}

constexpr std::string_view LFSParent(std::string_view full_name) {
  return IsLFSName(full_name) ? full_name.substr(0, full_name.size() - kLFSSuffix.size())
                              : full_name;
}

// Whether text is an LFS object id: a SHA-256 in lower-case hexadecimal.
constexpr bool IsLFSObjectID(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

inline std::string LFSObjectKey(std::string_view oid) {
  return std::string(kLFSObjectPrefix) + std::string(oid);
}

}  // namespace stw::settings
