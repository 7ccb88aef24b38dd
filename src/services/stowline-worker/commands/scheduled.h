// The decisions of runs started by timers: whether a scheduled run backs up
// everything, serves pending backup requests or does nothing; whether
// anything is pending; and which claimed requests a run fulfilled.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/logging/logging.h"
#include "services/stowline-worker/coordination/linked.h"
#include "services/stowline-worker/engine/engine.h"

namespace stw::commands {

// What the account's schedule makes due now, logged with the reason.
Result<coordination::Due> scheduledRun(const Context& ctx, coordination::Linked& coordinator,
                                       std::chrono::nanoseconds min_interval,
                                       const logging::Logger& log);

// Whether no backup request is pending (logged when none is).
Result<bool> noPendingRequests(const Context& ctx, coordination::Linked& coordinator,
                               const logging::Logger& log);

struct RequestOutcomes {
  std::vector<int64_t> done, failed;  // in request order
};

// Which claimed requests the run fulfilled: summary is null when the run
// ended before the engine ran; err is the run's outcome.
RequestOutcomes requestResults(const std::vector<coordination::Request>& requests,
                               const engine::Summary* summary, const Error& err);

}  // namespace stw::commands
