// The planning that metadata and release assets share: both are read from
// the REST API in the run, where the entity tags kept from the last reading
// make an unchanged listing a 304.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/stowline-worker/engine/kind.h"

namespace stw::kinds {

// How a reading kind's items are planned.
struct Reading {
  // The key its archive is stored under, before encryption.
  std::function<Result<std::string>(std::string_view owner, std::string_view name)> key;
  engine::Code check;     // why an item not forced is read
  std::string_view says;  // and how that is worded
};

// The kind's item of every planned repository, each added to
// plan.companions to be read in the run (withheld where its repository is);
// the positions whose stored archive is to be checked.
std::vector<size_t> PlanReadings(const engine::Kind& kind, const Reading& reading,
                                 engine::Plan& plan, const engine::Options& options,
                                 const std::vector<state::Repo>& rows,
                                 const engine::RowFinder& find_row);

// The archive the row records, read back and checked against its digest.
Result<std::string> ReadStored(const Context& ctx, sink::Sink& sink, const state::Repo& row);

}  // namespace stw::kinds
