/*
 * Builds two parallel lists of kinds, one for backing up and one for reading back. Both run wiki,
 * metadata, LFS, assets, and position i in one must match position i in the other.
 */
#include "services/stowline-worker/kinds/all.h"

#include "services/stowline-worker/kinds/assets.h"
#include "services/stowline-worker/kinds/assets_stored.h"
#include "services/stowline-worker/kinds/lfs.h"
#include "services/stowline-worker/kinds/lfs_stored.h"
#include "services/stowline-worker/kinds/metadata.h"
#include "services/stowline-worker/kinds/metadata_stored.h"
#include "services/stowline-worker/kinds/wiki.h"
#include "services/stowline-worker/kinds/wiki_stored.h"

namespace stw::kinds {

engine::KindList All(Settings settings) {
  // Made ahead of the list because Assets keeps a raw pointer to this same object; the list's
  // shared pointer keeps it alive, so Assets must not outlive the list's metadata entry.
  auto metadata =
      std::make_shared<const Metadata>(settings.Metadata, std::move(settings.ReadMetadata));
  return {std::make_shared<const Wiki>(settings.Wikis, std::move(settings.ListRefs)), metadata,
          std::make_shared<const LFS>(settings.LFS),
          std::make_shared<const Assets>(settings.ReleaseAssets, settings.AssetMaxSize,
                                         std::move(settings.ReadAssets), metadata.get())};
}

readback::StoredKinds Stored() {
  return {std::make_shared<const WikiStored>(), std::make_shared<const MetadataStored>(),
          std::make_shared<const LFSStored>(), std::make_shared<const AssetsStored>()};
}

}  // namespace stw::kinds
