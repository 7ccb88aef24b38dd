// The decisions of runs started by timers: whether a scheduled run backs up
// everything, serves pending backup requests or does nothing; whether
// anything is pending; and which claimed requests a run fulfilled.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/logging/logging.h"
#include "services/stowline-worker/control/linked.h"
#include "services/stowline-worker/engine/engine.h"

namespace stw::app {

// What the account's schedule makes due now, logged with the reason.
Result<control::Due> scheduledRun(const Context& ctx, control::Linked& coordinator,
                                  std::chrono::nanoseconds min_interval,
                                  const logging::Logger& log);

// Whether no backup request is pending (logged when none is).
Result<bool> noPendingRequests(const Context& ctx, control::Linked& coordinator,
                               const logging::Logger& log);

struct RequestOutcomes {
  std::vector<int64_t> done, failed;  // in request order
};

// Which claimed requests the run fulfilled: summary is null when the run
// ended before the engine ran; err is the run's outcome.
RequestOutcomes requestResults(const std::vector<control::Request>& requests,
                               const engine::Summary* summary, const Error& err);

}  // namespace stw::app
