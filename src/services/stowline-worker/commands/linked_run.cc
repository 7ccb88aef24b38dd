/*
 * Takes a run on a linked machine from the decision to run through to the release of its lease.
 * The calls go Open, Start, Apply, the engine under RunContext, Finish or SetupFailed, then End,
 * which the destructor also calls. When Start answers false there is nothing for the engine to do.
 * Starting calls use command_, claiming and the engine use run_, which a lost lease cancels, and
 * final reports use reporting_, which outlives a stop. The claimed requests in requests_ link
 * these steps: Start fills them, Apply turns them into engine options, and Finish or SetupFailed
 * settles them.
 */
#include "services/stowline-worker/commands/linked_run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/commands/scheduled.h"
#include "services/stowline-worker/commands/signals.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::commands {
namespace {

// The targets of the requests (every repository's requests have none), and
// whether any request asks for every repository.
std::pair<std::vector<std::string>, bool> targetsOf(
    const std::vector<coordination::Request>& requests) {
  // Requests for "a", every repository and "b" give {"a", "b"} and true. Duplicates are kept.
  std::vector<std::string> targets;
  bool every = false;
  for (const auto& request : requests) {
    if (request.TargetRepo.empty()) {
      every = true;
    } else {
      targets.push_back(request.TargetRepo);
    }
  }
  return {std::move(targets), every};
}

}  // namespace

std::string leaseHolder() {
  auto random = crypto::RandomBytes(4);
  // Four random bytes make eight hex digits. When no random bytes can be had, zeros stand in, so
  // the name is still well formed and host and pid tell holders apart.
  const std::string name =
      "starting-" + (random ? crypto::HexEncode(*random) : std::string("00000000"));
  return fmt::format("{}:{}:{}", Hostname(), ::getpid(), name);
}

LinkedRun::LinkedRun(const Context& ctx, std::unique_ptr<coordination::Linked> linked,
                     RunFlags flags, Clock::time_point start, logging::Logger log)
    : command_(ctx),
      reporting_(WithoutCancel(ctx)),
      flags_(std::move(flags)),
      start_(start),
      log_(std::move(log)),
      linked_(std::move(linked)),
      run_(WithCancelCause(ctx)) {
  // Keeps the moment of the stop for closing(). The callback holds this, so the object must stay
  // at one address: copying is deleted and Open hands out a pointer.
  watchStop_ = command_.OnDone([this] { stoppedAt_ = Clock::now().time_since_epoch().count(); });
}

// Built on first use and then kept, so later calls share one deadline instead of each getting a
// new one. With a stop at second 100 and a first use at second 130, the deadline counts from 100,
// the earlier of the two.
const Context& LinkedRun::closing() {
  if (!closing_) {
    const int64_t stopped = stoppedAt_;
    auto from = Clock::now();
    if (stopped != 0) from = std::min(from, Clock::time_point(Clock::duration(stopped)));
    closing_.emplace(WithDeadline(
        SecondStop(command_),
        from + std::chrono::duration_cast<Clock::duration>(settings::kReportingDeadline)));
  }
  return closing_->ctx;
}

// Covers the paths that return early, such as a failed StartRun after the lease was taken. After
// an explicit End this does nothing.
LinkedRun::~LinkedRun() { End(Error()); }

Result<std::unique_ptr<LinkedRun>> LinkedRun::Open(const Context& ctx, const AgentLink& link,
                                                   const config::Config& configuration,
                                                   const RunFlags& flags, Clock::time_point start,
                                                   const logging::Logger& log) {
  STW_ASSIGN_OR_RETURN(auto linked, newLinked(ctx, link, configuration, log));
  if (flags.pendingOnly) {
    STW_ASSIGN_OR_RETURN(const bool nothing, noPendingRequests(ctx, *linked, log));
    if (nothing) return std::unique_ptr<LinkedRun>();
  }
  return std::unique_ptr<LinkedRun>(new LinkedRun(ctx, std::move(linked), flags, start, log));
}

Result<bool> LinkedRun::Start(const config::Config& configuration) {
  const bool limited = !flags_.only.Values().empty() || flags_.limit > 0;
  requestsOnly_ = flags_.pendingOnly;
  // A pending-only run skips the schedule, since Open has already checked that requests are
  // waiting.
  if (flags_.scheduled && !flags_.pendingOnly) {
    STW_ASSIGN_OR_RETURN(const coordination::Due due,
                         scheduledRun(command_, *linked_, configuration.MinInterval, log_));
    if (due == coordination::Due::kNothing) return false;
    // With --only or --limit the run stays a narrowed backup here, because serveRequests claims no
    // requests for it.
    requestsOnly_ = due == coordination::Due::kRequests && !limited;
  }
  full_ = !limited && !requestsOnly_;

  STW_ASSIGN_OR_RETURN(coordination::Acquired acquired,
                       linked_->Acquire(command_, leaseHolder(), full_));
  if (!acquired.lease) {
    log_.Info("Another machine is running a backup; this run exits",
              {{"lease_holder", acquired.holder}});
    return false;
  }
  // Stored before the calls that can fail, so that End releases the lease whichever of them
  // returns an error.
  lease_ = std::move(acquired.lease);
  lease_->Keep([this](const Error& cause) {
    log_.Error("Stopping the run: the run lease was lost", {{"error", cause}});
    // The cause given here ends the engine's context, and Finish reads it back to report the lost
    // lease instead of a plain cancellation.
    run_.cancel(Errorf("lost the run lease: {}", cause));
  });

  reporter_ = reporting::NewLinkedReporter(*linked_);
  // Must come before serveRequests, which claims requests under the reporter's run ID.
  STW_TRY(reporter_->StartRun(command_, full_));
  return serveRequests();
}

Result<bool> LinkedRun::serveRequests() {
  // Failing the requests of interrupted runs and claiming the pending ones
  // touch different requests: the two calls go side by side.
  const bool narrowed = !flags_.only.Values().empty() || flags_.limit > 0;
  // Stays empty when the run is narrowed, so it must be tested before it is read; the branches
  // below check narrowed first.
  std::optional<Result<std::vector<coordination::Request>>> claimed;
  std::optional<Result<int64_t>> failed;
  {
    // The jthread joins at the end of this block, so claimed is fully written before the code
    // below reads it.
    std::jthread claiming;
    if (!narrowed)
      claiming = std::jthread([&] { claimed = linked_->Claim(run_.ctx, reporter_->RunID()); });
    failed = linked_->FailInterrupted(run_.ctx);
  }
  // Requests claimed beside a failure are failed with the run.
  if (claimed && *claimed) requests_ = std::move(**claimed);
  if (!*failed) return Fail(SetupFailed(failed->error()));
  if (**failed > 0) {
    log_.Warn("Backup requests left running by an interrupted run were marked failed",
              {{"count", **failed}});
  }
  if (narrowed) {
    log_.Info("--only or --limit: pending backup requests are left for the next run");
  } else if (!*claimed) {
    // Nothing was claimed, so there are no requests to finish, but the run already started on the
    // control plane and has to be completed with the error.
    complete(nullptr, claimed->error());
    return Fail(claimed->error());
  }
  for (const auto& request : requests_) {
    log_.Info("Backup request claimed",
              {{"id", request.ID},
               {"target", request.TargetRepo.empty() ? "every repository" : request.TargetRepo},
               {"requested_by", request.RequestedBy},
               {"reason", request.Reason}});
  }
  if (requestsOnly_ && requests_.empty()) {
    log_.Info("The pending backup requests were claimed by another run; nothing to do");
    // The run was already started, so it is completed with an empty summary and no error before
    // false is returned.
    const engine::Summary empty;
    complete(&empty, Error());
    return false;
  }
  return true;
}

void LinkedRun::Apply(engine::Engine& engine, engine::Options& options,
                      const std::shared_ptr<const archive::Maker>& maker) const {
  engine.Telemetry = reporter_;
  auto [targets, every] = targetsOf(requests_);
  // When only named repositories were asked for, the engine is narrowed to them. One request for
  // every repository lifts that limit and sets Force instead.
  if (requestsOnly_ && !every) {
    options.Only = targets;
    options.IgnoreUnlisted = true;
  }
  options.Force = options.Force || every;
  // Moves targets, so it must stay below the copy into options.Only.
  options.ForceRepos = std::move(targets);
  if (reporter_->ResearchConsented()) {
    options.Research =
        engine::Research{.SampleEvery = settings::kResearchSampleEvery,
                         .Probe = [maker](const Context& c, const archive::Source& source) {
                           return maker->Probe(c, source);
                         }};
    log_.Info(
        "Research telemetry is on for this account: the run records research samples without names, paths or code");
  }
}

Error LinkedRun::finishRequests(const engine::Summary* summary, const Error& err) {
  if (requests_.empty()) return Error();
  const RequestOutcomes outcomes = requestResults(requests_, summary, err);
  // Cleared once the outcomes are worked out, so a second call returns at once and no request is
  // finished twice.
  requests_.clear();
  Status finished = linked_->Finish(closing(), reporter_->RunID(), outcomes.done, outcomes.failed);
  log_.Info("Backup requests finished",
            {{"done", outcomes.done.size()}, {"failed", outcomes.failed.size()}});
  return finished ? Error() : finished.error();
}

void LinkedRun::complete(const engine::Summary* summary, const Error& err) {
  reporter_->CompleteRun(reporting_, summary, Clock::now() - start_, err);
}

Error LinkedRun::SetupFailed(const Error& err) {
  // The requests are failed before the run is completed. The run is recorded with err alone, while
  // the caller also gets any failure to finish the requests.
  Error joined = Join({err, finishRequests(nullptr, err)});
  complete(nullptr, err);
  return joined;
}

Error LinkedRun::Finish(const engine::RunOutcome& outcome, const sink::Git* git) {
  Error err = outcome.Err;
  // The engine stops as on an interrupt when the lease is lost; say why.
  if (const Error cause = run_.ctx.Cause();
      Is(err, ErrCanceled) && cause && !Is(cause, ErrCanceled))
    err = cause;
  const engine::Summary* summary = outcome.Summary ? &*outcome.Summary : nullptr;
  // Joined before complete(), so the recorded run also shows a failure to finish its requests.
  err = Join({err, finishRequests(summary, err)});
  complete(summary, err);
  if (summary) saveSnapshot(*summary, git);
  return err;
}

// Without a Git destination the snapshot holds just the time and the archives. Failures here are
// logged and leave the run's own result unchanged.
void LinkedRun::saveSnapshot(const engine::Summary& summary, const sink::Git* git) {
  reporting::SnapshotInput snapshot;
  snapshot.CapturedAt = std::chrono::system_clock::now();
  snapshot.Archives = summary.Archives;
  if (git) {
    if (auto info = git->Info(reporting_); info) {
      snapshot.HeadCommit = info->HeadCommit;
      snapshot.HeadMessage = info->HeadMessage;
      snapshot.HeadTime = info->HeadTime;
      snapshot.TotalCommits = static_cast<int>(info->Commits);
      snapshot.BranchCount = info->Branches;
      snapshot.TagCount = info->Tags;
    } else {
      log_.Warn("Destination repository analytics unavailable", {{"error", info.error()}});
    }
  }
  if (Status saved = reporter_->SaveSnapshot(reporting_, snapshot); !saved)
    log_.Error("Analytics snapshot failed", {{"error", saved.error()}});
}

Error LinkedRun::End(const Error& err) {
  if (ended_) return err;
  // Set before any work, so a later call, such as the destructor's, returns its err untouched.
  ended_ = true;
  Error closed;
  if (reporter_) {
    if (Status s = reporter_->Close(closing()); !s) closed = s.error();
  }
  run_.cancel();
  if (lease_) {
    // The lease goes last, after the reports are delivered and the run context has ended. It uses
    // reporting_ so that a stopped command still releases it.
    if (Status released = lease_->Release(reporting_); !released) {
      log_.Warn("Could not release the run lease; it expires by itself",
                {{"error", released.error()}});
    }
  }
  return Join({err, closed});
}

}  // namespace stw::commands
