// Anonymous research samples: cheap remote probes of a random share of the
// repositories and one sample per repository (private to engine).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// Probes each repository that is not disabled with probability
// 1/SampleEvery, at most four at once.
void RunProbes(const Engine& engine, const Context& ctx, Plan& plan, const Research& research);

// One sample for every item whose GitHub id is known.
std::vector<ResearchSample> Samples(const Plan& plan,
                                    const std::map<std::string, RepoResult>& results);

}  // namespace stw::engine
