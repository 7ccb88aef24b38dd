#include "services/stowline-worker/coordination/heartbeat.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/text/duration.h"

namespace stw::coordination {
namespace {

using namespace std::chrono_literals;

// The heartbeat's own state: touched only by its task.
struct HeartbeatLoop {
  LeaseOptions opts;  // with its Log and Clock resolved
  TimePoint lastRenewed;
  Renew renew;
  Lost lost;

  // Whether to keep going. stopping ends with the heartbeat's stop, so
  // that stopping never waits out a renewal in flight.
  bool beat(const Context& stopping) {
    const TimePoint at = opts.Clock->WallNow();
    const std::chrono::nanoseconds left = opts.giveUpAfter() - (at - lastRenewed);
    if (left <= 0ns) {
      lost(Errorf(
          "the run lease was last renewed {} ago and may expire before it can be renewed again",
          text::FormatDuration(std::chrono::round<std::chrono::seconds>(at - lastRenewed))));
      return false;
    }
    // Not the run's context: the lease is still renewed while a cancelled
    // run winds down.
    auto [call, cancel] = WithTimeout(stopping, std::min(2 * opts.CallTimeout, left));
    const Result<bool> renewed = renew(call);
    if (renewed && *renewed) {
      lastRenewed = at;
      return true;
    }
    if (renewed) {
      lost(Errorf("another machine took over the run lease"));
      return false;
    }
    if (stopping.Done()) return false;
    if (Is(renewed.error(), ErrRenewalRefused)) {
      lost(renewed.error());
      return false;
    }
    if (opts.Clock->WallNow() - lastRenewed < opts.giveUpAfter()) {
      opts.Log->Warn("Could not renew the run lease; retrying", {{"error", renewed.error()}});
      return true;
    }
    lost(Errorf("the run lease could not be renewed before it expires: {}", renewed.error()));
    return false;
  }
};

}  // namespace

std::chrono::nanoseconds LeaseOptions::giveUpAfter() const {
  return TTL - Heartbeat - 2 * CallTimeout;
}

StopHeartbeat StartHeartbeat(const LeaseOptions& opts, TimePoint last_renewed, Renew renew,
                             Lost lost) {
  struct Task {
    Derived stopping = WithCancel(Background());  // cancelled by the stop: ends the wait too
    std::mutex join_mu;                           // every stop call waits for the task's end
    std::jthread thread;
    ~Task() {
      // Only when no stop was called, on the task's own thread.
      if (thread.joinable()) thread.detach();
    }
  };
  auto task = std::make_shared<Task>();
  LeaseOptions resolved = opts;
  if (!resolved.Log) resolved.Log = logging::Default();
  resolved.Clock = OrSystemClock(std::move(resolved.Clock));
  HeartbeatLoop state{std::move(resolved), last_renewed, std::move(renew), std::move(lost)};
  task->thread = std::jthread([task, state = std::move(state)]() mutable {
    const Clock& clock = *state.opts.Clock;
    // Beats keep a fixed schedule: a slow answer delays one beat, not all
    // that follow.
    auto next = clock.Now();
    for (;;) {
      next += std::chrono::duration_cast<Clock::TimePoint::duration>(state.opts.Heartbeat);
      if (!clock.WaitUntil(task->stopping.ctx, next)) return;
      if (!state.beat(task->stopping.ctx)) return;
      // A beat that took longer than the interval is followed at once, and
      // the schedule starts again from now.
      next = std::max(next, clock.Now() - state.opts.Heartbeat);
    }
  });
  return [task] {
    task->stopping.cancel();  // ends the wait and cuts off a renewal in flight
    std::lock_guard join(task->join_mu);
    if (task->thread.joinable()) task->thread.join();
  };
}

}  // namespace stw::coordination
