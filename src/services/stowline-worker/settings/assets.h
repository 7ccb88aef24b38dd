// How a repository's release assets (BACKUP_RELEASE_ASSETS) are named beside
// it: one state row and one manifest archive that lists every asset kept,
// and one stored file per asset.
#pragma once

#include <string_view>

namespace stw::settings {

// The format word an assets row records.
inline constexpr std::string_view kAssetsFormat = "assets";

// A repository's assets are recorded as "owner/name#assets": "#" is in no
// repository's name, so the row can never be a repository's.
inline constexpr std::string_view kAssetsSuffix = "#assets";
// Their manifest is stored under the repository's key stem with this
// extension, which no repository archive ends with.
inline constexpr std::string_view kAssetsExtension = ".assets.json";
// Each asset under the stem, this infix and "<release id>-<asset id>", so
// that assets of the same name in two releases never share a key.
inline constexpr std::string_view kAssetInfix = ".asset-";

constexpr bool IsAssetsName(std::string_view full_name) {
  return full_name.size() > kAssetsSuffix.size() && full_name.ends_with(kAssetsSuffix);
}

// The repository whose assets a row records; another name unchanged.
constexpr std::string_view AssetsParent(std::string_view full_name) {
  return IsAssetsName(full_name) ? full_name.substr(0, full_name.size() - kAssetsSuffix.size())
                                 : full_name;
}

}  // namespace stw::settings
