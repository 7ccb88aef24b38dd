// Keeps a run lease alive: renews it every heartbeat and says, once, when it
// is lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::coordination {

using TimePoint = std::chrono::system_clock::time_point;

// The renewal was refused for good (the control plane answered 401, 403 or
// 404).
inline constexpr Sentinel ErrRenewalRefused{"the lease renewal was refused"};

struct LeaseOptions {
  std::string Name = std::string(settings::kLeaseName);
  std::chrono::nanoseconds TTL = settings::kLeaseTTL;
  std::chrono::nanoseconds Heartbeat = settings::kLeaseHeartbeat;
  std::chrono::nanoseconds CallTimeout = settings::kControlPlaneCallTimeout;
  std::optional<logging::Logger> Log;       // absent: the process-wide logger
  std::shared_ptr<const stw::Clock> Clock;  // null: the machine's clocks

  // How long after the last renewal the lease is given up: the TTL less one
  // heartbeat and two calls.
  std::chrono::nanoseconds giveUpAfter() const;
};

// One renewal: whether the lease was renewed, or an error.
using Renew = std::function<Result<bool>(const Context&)>;
// Told why the lease was lost.
using Lost = std::function<void(const Error&)>;

// The heartbeat task's stop operation: stops it (the first call) and waits
// until no renewal is in flight.
using StopHeartbeat = std::function<void()>;

// Starts the task that ticks every Heartbeat (the first tick one Heartbeat
// after now, on opts.Clock) and renews the lease; last_renewed is a time of
// the clock's WallNow.
StopHeartbeat StartHeartbeat(const LeaseOptions& opts, TimePoint last_renewed, Renew renew,
                             Lost lost);

}  // namespace stw::coordination
