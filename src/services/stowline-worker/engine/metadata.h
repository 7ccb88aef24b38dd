// What the run hands the metadata reader for one item, and the planning it
// shares with release assets (private to engine).
#pragma once

#include "services/stowline-worker/engine/plan.h"

namespace stw::engine {

// The metadata or release assets of the planned repositories, each added
// to plan.companions to be read in the run (withheld where its repository
// is); the positions whose stored archive is to be checked.
std::vector<size_t> PlanReadings(Plan& plan, const Options& options,
                                 const std::vector<state::Repo>& rows, const RowFinder& find_row,
                                 Companion companion);

// The job of a metadata item: its repository, the kinds asked for, and,
// unless planning doubts the stored archive, where the previous reading
// left each listing and how to read that archive back.
metadata::Job MetadataJob(const Engine& engine, const Item& item, const Options& options);

}  // namespace stw::engine
