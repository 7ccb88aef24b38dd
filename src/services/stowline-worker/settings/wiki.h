// How a repository's wiki is named beside it. GitHub reserves repository
// names ending in ".wiki" for wikis, so "owner/name.wiki" never names a
// repository of its own.
#pragma once

#include <string_view>

namespace stw::settings {

inline constexpr std::string_view kWikiSuffix = ".wiki";

// Whether an owner/name (any case) names a wiki.
constexpr bool IsWikiName(std::string_view full_name) {
  return full_name.size() > kWikiSuffix.size() && full_name.ends_with(kWikiSuffix);
}

// The repository a wiki belongs to; a name that is not a wiki's unchanged.
constexpr std::string_view WikiParent(std::string_view full_name) {
  return IsWikiName(full_name) ? full_name.substr(0, full_name.size() - kWikiSuffix.size())
                               : full_name;
}

}  // namespace stw::settings
