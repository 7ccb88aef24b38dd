// Every kind of thing the worker keeps beside a repository, in the order the
// run reports them: adding a kind is adding it here, to both lists.
#pragma once

#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/kinds/assets.h"
#include "services/stowline-worker/kinds/metadata.h"
#include "services/stowline-worker/readback/stored_kind.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::kinds {

// What turns each kind on, and what reads it from GitHub; all off by default.
struct Settings {
  bool Wikis = false;
  engine::ProbeFunc ListRefs;  // lists a wiki's refs
  settings::MetadataKinds Metadata{};
  Metadata::Reader ReadMetadata;
  bool ReleaseAssets = false;
  int64_t AssetMaxSize = settings::kDefaultAssetMaxSize;
  Assets::Reader ReadAssets;
  bool LFS = false;
};

// As the engine backs them up.
engine::KindList All(Settings settings = {});
// As verify and restore read them back: the same kinds, in the same order.
readback::StoredKinds Stored();

}  // namespace stw::kinds
