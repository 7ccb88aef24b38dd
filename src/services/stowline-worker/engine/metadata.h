// What the run hands the metadata reader for one item (private to engine).
#pragma once

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// The job of a metadata item: its repository, the kinds asked for, and,
// unless planning doubts the stored archive, where the previous reading
// left each listing and how to read that archive back.
metadata::Job MetadataJob(const Engine& engine, const Item& item, const Options& options);

}  // namespace stw::engine
