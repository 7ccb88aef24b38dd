#include "services/stowline-worker/coordination/heartbeat.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/text/duration.h"

namespace stw::coordination {
namespace {

using namespace std::chrono_literals;

// The heartbeat's own state: touched only by its task.
struct HeartbeatLoop {
  LeaseOptions opts;
  TimePoint lastRenewed;
  std::function<TimePoint()> now;
  Renew renew;
  Lost lost;

  // Whether to keep going. stopping ends with the heartbeat's stop, so
  // that stopping never waits out a renewal in flight.
  bool beat(const Context& stopping) {
    const TimePoint at = now();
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
    if (now() - lastRenewed < opts.giveUpAfter()) {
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
                             Lost lost, std::function<TimePoint()> now) {
  struct Task {
    std::mutex mu;  // for the wait only: the stop is the task's one signal
    std::condition_variable_any wake;
    Derived stopping = WithCancel(Background());  // cancelled by the stop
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
  HeartbeatLoop state{std::move(resolved), last_renewed,
                      now ? std::move(now) : [] { return std::chrono::system_clock::now(); },
                      std::move(renew), std::move(lost)};
  task->thread = std::jthread([task, state = std::move(state)](std::stop_token stop) mutable {
    // Beats keep a fixed schedule: a slow answer delays one beat, not all
    // that follow.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += state.opts.Heartbeat;
      {
        std::unique_lock lock(task->mu);
        if (task->wake.wait_until(lock, stop, next, [&stop] { return stop.stop_requested(); }))
          return;
      }
      if (!state.beat(task->stopping.ctx)) return;
      // A beat that took longer than the interval is followed at once, and
      // the schedule starts again from now.
      next = std::max(next, std::chrono::steady_clock::now() - state.opts.Heartbeat);
    }
  });
  return [task] {
    task->thread.request_stop();
    task->stopping.cancel();  // cuts off a renewal in flight
    std::lock_guard join(task->join_mu);
    if (task->thread.joinable()) task->thread.join();
  };
}

}  // namespace stw::coordination
