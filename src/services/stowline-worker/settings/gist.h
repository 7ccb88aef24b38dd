// How a gist is named among repositories: "<login>.gists/<id>", its owner's
// login with ".gists" added. GitHub logins hold no ".", so no repository's
// owner, and so no repository's name or archive key, is ever a gist's.
#pragma once

#include <string_view>

namespace stw::settings {

inline constexpr std::string_view kGistOwnerSuffix = ".gists";

// Whether an owner/name (any case) names a gist.
constexpr bool IsGistName(std::string_view full_name) {
  const size_t slash = full_name.find('/');
  return slash != std::string_view::npos && slash > kGistOwnerSuffix.size() &&
         full_name.substr(0, slash).ends_with(kGistOwnerSuffix) && slash + 1 < full_name.size();
}

// The gist's id: what follows the "/" of its name.
constexpr std::string_view GistID(std::string_view full_name) {
  return full_name.substr(full_name.find('/') + 1);
}

}  // namespace stw::settings
