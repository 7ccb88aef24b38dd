// What the run hands the release assets reader for one item (private to
// engine).
#pragma once

#include <string>
#include <vector>

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// The job of an assets item: its repository, the keys its assets are stored
// under, how they are encrypted, and, unless planning doubts the stored
// manifest or the run is forced, what its last reading stored.
assets::Job AssetsJob(const Item& item, const Options& options);

// The keys the manifest a row records names, beside the manifest itself:
// what goes with it when it is pruned. Unreadable: none.
std::vector<std::string> AssetKeysOf(const state::Repo& row);

}  // namespace stw::engine
