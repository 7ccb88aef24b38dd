// What the run's workers make of each item (private to the engine).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/stowline-worker/engine/kind.h"

namespace stw::engine {

// The run's part of every kind that is on, in the kinds' order.
using KindRuns = std::vector<std::pair<const Kind*, std::unique_ptr<KindRun>>>;

// The run's part of kind, which is on: every item's kind has begun.
KindRun& RunOf(const KindRuns& runs, const Kind& kind);

// An item's product: a read kind's reading, or the archive of a repository
// or of a kind's own remote, encrypted to recipients when the run encrypts.
// Workers call it at once.
Made MakeProduct(const Engine& engine, const Options& options, const std::string& recipients,
                 const KindRuns& runs, const Context& ctx, Item& item);

// Whether an archive made again holds what the stored one of item does,
// encrypted to the same recipients: the same refs as its chain, or the same
// digest.
bool SameContent(const Item& item, const archive::Archive& archive, std::string_view recipients);

}  // namespace stw::engine
