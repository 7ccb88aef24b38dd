// The parts of planning that reach outside the listing: checking stored
// archives, asking GitHub about repositories it stopped listing, and the
// archives that pruning and the legacy cleanup remove.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// Checks the stored archives of items (their outcome stays on each item):
// settings::kStoredChecks at once, of which settings::kStoredContentReads
// read content when verify_content is set.
void VerifyStored(const Engine& engine, const Context& ctx, std::vector<Item*>& items,
                  bool verify_content);

// Asks GitHub about the first newly missing repositories; those it still
// has are left out, and the plan says so.
void CheckMissing(const Engine& engine, const Context& ctx, Plan& plan);
// The missing archives to remove, under the prune rules.
void PlanPrune(const Engine& engine, const Context& ctx, Plan& plan, const Options& options);

// The legacy key of every listed repository with the current keys that
// replace it, by legacy key.
using LegacyGroups = std::map<std::string, std::vector<std::string>>;
LegacyGroups GroupLegacy(const std::vector<discovery::Repo>& listed, const Options& options);
void PlanLegacy(const LegacyGroups& groups, const std::vector<state::Repo>& rows, Plan& plan);

}  // namespace stw::engine
