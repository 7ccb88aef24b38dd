// Bundles kept in chains (private to the engine): when a change is stored as
// an increment, where it goes, and what a recorded archive leaves behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// The refs an item's increment is made against, or none when its archive
// is made whole: it is no bundle of a recorded chain under the same key,
// its chain is long or large enough, planning doubted the stored one, or
// the chain was encrypted to other recipients than these (state's
// EncryptedTo form), so that a chain is always read with one set of keys.
std::optional<archive::Refs> IncrementBase(const Item& item, std::string_view format,
                                           std::string_view recipients);

// Where an item's next increment is stored: after every number its chain
// and the chain before still name.
std::string NextIncrementKey(const Item& item);

// What a stored archive adds to the row's chain.
struct ChainStep {
  std::string key;  // empty: a change of refs alone, nothing stored
  std::string sha256;
  int64_t size = 0;
  archive::Refs refs;  // the refs it leaves; empty when not listed (no kept mirror)
  bool increment = false;
  // Planning doubted the stored chain (missing, differing or damaged): it
  // is no generation to keep.
  bool replaces_doubted = false;
};

// Whether planning put an item's stored archive in doubt.
bool DoubtsStored(Code code);

// Records step in the row's chain (a full bundle starts a new one, whose
// increments become the previous generation where the sink keeps one under
// previous_key, empty when it keeps none); the keys no generation needs any
// more go to obsolete.
void ExtendChain(state::Repo& row, const ChainStep& step, const std::string& previous_key,
                 std::vector<std::string>& obsolete);

}  // namespace stw::engine
