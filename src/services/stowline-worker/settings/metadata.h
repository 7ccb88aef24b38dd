// The project around a repository's code that BACKUP_METADATA names, and
// how its archive and state row are named beside the repository's.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::settings {

// What of a repository's metadata is backed up.
struct MetadataKinds {
  bool Issues = false;  // issues and their comments
  bool Pulls = false;   // pull requests, their comments, review comments and reviews
  bool Releases = false;
  bool Labels = false;
  bool Milestones = false;

  bool Any() const { return Issues || Pulls || Releases || Labels || Milestones; }
  bool operator==(const MetadataKinds&) const = default;
  // The words, comma-separated, in a fixed order.
  std::string String() const;
};

// A comma-separated list of "issues", "pulls", "releases", "labels",
// "milestones" or "all" (any case, spaces allowed); empty: nothing.
Result<MetadataKinds> ParseMetadataKinds(std::string_view list);

// The format word a metadata row records.
inline constexpr std::string_view kMetadataFormat = "metadata";

// A repository's metadata is recorded as "owner/name#metadata": "#" is in no
// repository's name, so the row can never be a repository's.
inline constexpr std::string_view kMetadataSuffix = "#metadata";
// Its archive is stored under the repository's key stem with this
// extension, which no repository archive ends with.
inline constexpr std::string_view kMetadataExtension = ".metadata.tgz";

constexpr bool IsMetadataName(std::string_view full_name) {
  return full_name.size() > kMetadataSuffix.size() && full_name.ends_with(kMetadataSuffix);
}

// The repository whose metadata a row records; a name that is not a
// metadata row's unchanged.
constexpr std::string_view MetadataParent(std::string_view full_name) {
  return IsMetadataName(full_name) ? full_name.substr(0, full_name.size() - kMetadataSuffix.size())
                                   : full_name;
}

}  // namespace stw::settings
