#include "services/stowline-worker/kinds/all.h"

#include "services/stowline-worker/kinds/lfs.h"
#include "services/stowline-worker/kinds/wiki.h"

namespace stw::kinds {

engine::KindList All(Settings settings) {
  auto metadata =
      std::make_shared<const Metadata>(settings.Metadata, std::move(settings.ReadMetadata));
  return {std::make_shared<const Wiki>(settings.Wikis, std::move(settings.ListRefs)), metadata,
          std::make_shared<const LFS>(settings.LFS),
          std::make_shared<const Assets>(settings.ReleaseAssets, settings.AssetMaxSize,
                                         std::move(settings.ReadAssets), metadata.get())};
}

}  // namespace stw::kinds
