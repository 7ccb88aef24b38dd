#include "services/stowline-worker/kinds/all.h"

#include "services/stowline-worker/kinds/assets.h"
#include "services/stowline-worker/kinds/lfs.h"
#include "services/stowline-worker/kinds/metadata.h"
#include "services/stowline-worker/kinds/wiki.h"

namespace stw::kinds {

engine::KindList All() {
  auto metadata = std::make_shared<const Metadata>();
  return {std::make_shared<const Wiki>(), metadata, std::make_shared<const LFS>(),
          std::make_shared<const Assets>(metadata.get())};
}

}  // namespace stw::kinds
