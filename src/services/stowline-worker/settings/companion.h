// What is kept beside a repository under a name of its own: its wiki
// ("owner/name.wiki"), its metadata ("owner/name#metadata"), its release
// assets ("owner/name#assets") and its Git LFS objects ("owner/name#lfs").
#pragma once

#include <string_view>

#include "services/stowline-worker/settings/assets.h"
#include "services/stowline-worker/settings/lfs.h"
#include "services/stowline-worker/settings/metadata.h"
#include "services/stowline-worker/settings/wiki.h"

namespace stw::settings {

constexpr bool IsCompanionName(std::string_view full_name) {
  return IsWikiName(full_name) || IsMetadataName(full_name) || IsAssetsName(full_name) ||
         IsLFSName(full_name);
}

// The repository a companion belongs to; a repository's name unchanged.
constexpr std::string_view CompanionParent(std::string_view full_name) {
  if (IsWikiName(full_name)) return WikiParent(full_name);
  if (IsLFSName(full_name)) return LFSParent(full_name);
  return IsAssetsName(full_name) ? AssetsParent(full_name) : MetadataParent(full_name);
}

}  // namespace stw::settings
