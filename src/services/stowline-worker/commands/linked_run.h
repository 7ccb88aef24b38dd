// What a run on a linked machine does around the engine: decide from the
// schedule and the pending requests whether to run, hold the run lease,
// report to the control plane, serve the claimed backup requests, and
// report the outcome even when the run was interrupted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/logging.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/links.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/coordination/linked.h"
#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/reporting/reporter.h"
#include "services/stowline-worker/sink/git.h"

namespace stw::commands {

// The name this process asks for the lease under: host:pid:starting- and
// random digits (the control plane names the holder it records).
std::string leaseHolder();

class LinkedRun {
 public:
  using Clock = std::chrono::steady_clock;

  // The coordinator of the run; null when a --pending-only run finds
  // nothing pending.
  static Result<std::unique_ptr<LinkedRun>> Open(const Context& ctx, const AgentLink& link,
                                                 const config::Config& configuration,
                                                 const RunFlags& flags, Clock::time_point start,
                                                 const logging::Logger& log);
  ~LinkedRun();
  LinkedRun(const LinkedRun&) = delete;
  LinkedRun& operator=(const LinkedRun&) = delete;

  // Decides from the schedule, takes the lease, starts the run on the
  // control plane and claims its requests; false: nothing to do.
  Result<bool> Start(const config::Config& configuration);
  // The context the engine runs with: ends when the lease is lost.
  const Context& RunContext() const { return run_.ctx; }
  // The engine's reporter, the requests it serves and research sampling.
  void Apply(engine::Engine& engine, engine::Options& options,
             const std::shared_ptr<const archive::Maker>& maker) const;
  // The run could not be set up: its requests fail and the run completes
  // with err, which is returned (with any failure to finish the requests).
  Error SetupFailed(const Error& err);
  // After the engine: the run's error (the lost lease's when that stopped
  // it), with the requests finished, the run completed and, after a run
  // with a summary, the destination snapshot sent.
  Error Finish(const engine::RunOutcome& outcome, const sink::Git* git);
  // Closes the reporter, ends the run context and releases the lease;
  // err with any failure to deliver the reports joined.
  Error End(const Error& err);

 private:
  LinkedRun(const Context& ctx, std::unique_ptr<coordination::Linked> linked, RunFlags flags,
            Clock::time_point start, logging::Logger log);
  Result<bool> serveRequests();
  // Finishes the claimed requests; a failure is returned.
  Error finishRequests(const engine::Summary* summary, const Error& err);
  void complete(const engine::Summary* summary, const Error& err);
  void saveSnapshot(const engine::Summary& summary, const sink::Git* git);
  // The context of the calls after the backup: it ends at the reporting
  // deadline, counted from the stop signal (or from its first use when
  // nothing stopped the run), and at a second stop signal.
  const Context& closing();

  Context command_;                     // the command's context
  Context reporting_;                   // ignores cancellation: the final reports still go out
  std::atomic<int64_t> stoppedAt_ = 0;  // Clock's count when the command was stopped; 0: not
  DoneCallback watchStop_;
  std::optional<Derived> closing_;
  RunFlags flags_;
  Clock::time_point start_;
  logging::Logger log_;
  std::unique_ptr<coordination::Linked> linked_;
  Derived run_;
  std::unique_ptr<coordination::Lease> lease_;
  std::shared_ptr<reporting::ResearchReporter> reporter_;
  bool full_ = false, requestsOnly_ = false, ended_ = false;
  std::vector<coordination::Request> requests_;
};

}  // namespace stw::commands
