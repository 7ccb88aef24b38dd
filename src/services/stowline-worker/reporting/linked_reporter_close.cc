// The end of a linked run's reporting: the flusher stopped, what is left
// sent side by side within the deadline, then the completion.
#include <algorithm>

#include "services/stowline-worker/reporting/linked_reporter.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/platform.h"

namespace stw::reporting {

Status LinkedReporter::Close(const Context& ctx) {
  coordination::ReportedRun run;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    run = run_;
  }
  if (!run) return Ok();
  // A send in flight is cut off: a results batch goes again below with
  // its idempotency key, so the control plane takes it once.
  stopFlusher();

  std::optional<std::string> snapshot;
  std::optional<Completion> completion;
  std::deque<std::string> research;
  {
    std::lock_guard lock(mu_);
    snapshot = std::move(snapshot_);
    completion = std::move(completion_);
    research.assign(research_.begin(), research_.end());
    research_.clear();
  }
  {
    // Everything before the completion goes side by side, leaving the
    // completion its last attempt's share of the deadline.
    std::optional<Derived> limited;
    if (const auto deadline = ctx.Deadline()) {
      const auto share = std::min<Context::Clock::duration>(
          std::chrono::duration_cast<Context::Clock::duration>(settings::kLastCompletionAttempt),
          (*deadline - Context::Clock::now()) / 4);
      limited.emplace(WithDeadline(ctx, *deadline - share));
    }
    const Context& sends = limited ? limited->ctx : ctx;
    std::vector<std::jthread> senders;
    // Each lane takes the next batch of its queue until the queue is
    // empty; every log entry carries its own time and every results batch
    // its own key, so their order of arrival does not matter.
    const auto [log_lanes, result_lanes] = finalLanes();
    for (size_t i = 0; i < log_lanes; ++i) senders.emplace_back([&] { flushLogs(sends, true); });
    for (size_t i = 0; i < result_lanes; ++i)
      senders.emplace_back([&] { flushResults(sends, true); });
    senders.emplace_back([&] { flushProgress(sends, true); });
    if (!research.empty()) senders.emplace_back([&] { sendResearch(sends, run, research); });
    if (snapshot) senders.emplace_back([&] { sendSnapshot(sends, run, *snapshot); });
  }
  Error completion_err;
  if (completion) {
    coordination::Completion c;
    c.Summary = {completion->Total, completion->Successful, completion->Failed,
                 completion->Skipped};
    c.DurationMS = completion->DurationMS;
    if (!completion->Error.empty()) c.Error = completion->Error;
    if (completion->Telemetry) c.Telemetry = Encode(*completion->Telemetry);
    c.Agent = Encode(completion->Agent);
    Status recorded = Fail(ErrCanceled);
    if (!ctx.Err()) recorded = run.Complete(ctx, Remaining(ctx, opts_.RetryBudget), c);
    if (!recorded && ctx.Err() && !run.Refused()) {
      // A second stop signal, or the deadline, ended the sends: one last
      // attempt of its own.
      auto [last, cancel] = WithTimeout(WithoutCancel(ctx), settings::kLastCompletionAttempt);
      recorded = run.Complete(last, std::chrono::nanoseconds(0), c);
    }
    if (!recorded && !Is(recorded.error(), coordination::ErrNoLongerHeld)) {
      completion_err = recorded.error();
    }
  }
  if (run.Refused()) {
    return Fail(Errorf(
        "control: run {}: {}: what was still queued and its completion were not sent, and the control plane's abandoned-run job fails it",
        run.ID(), coordination::ErrNoLongerHeld));
  }
  std::vector<Error> errors;
  {
    std::lock_guard lock(mu_);
    if (dropped_logs_ > 0 || dropped_progress_ > 0 || lost_results_ > 0) {
      log_.Warn("Linked: some telemetry did not reach the control plane",
                {{"run_id", run.ID()},
                 {"dropped_logs", dropped_logs_},
                 {"dropped_progress", dropped_progress_},
                 {"lost_results", lost_results_}});
    }
    if (lost_results_ > 0) {
      errors.push_back(
          Errorf("control: {} repository results of run {} did not reach the control plane: {}",
                 lost_results_, run.ID(), results_err_));
    }
  }
  if (completion_err) errors.push_back(completion_err);
  if (Error joined = Join(std::move(errors))) return Fail(joined);
  return Ok();
}

Agent LinkedReporter::agent() const {
  return Agent{opts_.Version, settings::BuildPlatform(), opts_.Sink};
}

std::pair<size_t, size_t> LinkedReporter::finalLanes() const {
  const auto batches = [&](size_t queued) {
    const auto batch = static_cast<size_t>(opts_.BatchSize);
    return (queued + batch - 1) / batch;
  };
  const auto lanes = [](size_t n) { return std::clamp<size_t>(n, 1, settings::kFinalSendLanes); };
  std::lock_guard lock(mu_);
  return {lanes(batches(logs_.size())), lanes(batches(results_.size()) + (unsent_ ? 1 : 0))};
}

void LinkedReporter::sendSnapshot(const Context& ctx, const coordination::ReportedRun& run,
                                  const std::string& snapshot) {
  if (run.Refused()) return;
  const Status sent = run.Post(ctx, "snapshot", snapshot, {.Idempotent = true});
  if (sent) return;
  const Error& err = sent.error();
  if (!Is(err, coordination::ErrNoLongerHeld)) {
    log_.Error("Analytics snapshot failed",
               {{"run_id", run.ID()}, {"error", coordination::Explain(err)}});
  }
}

void LinkedReporter::sendResearch(const Context& ctx, const coordination::ReportedRun& run,
                                  const std::deque<std::string>& samples) {
  const std::string agent_json = Encode(agent());
  for (size_t at = 0; at < samples.size(); at += settings::kResearchSlice) {
    if (run.Refused()) return;
    const size_t end = std::min(samples.size(), at + settings::kResearchSlice);
    std::string body =
        "{\"agent\":" + (agent_json.empty() ? std::string("{}") : agent_json) + ",\"samples\":[";
    for (size_t i = at; i < end; ++i) body += (i > at ? "," : "") + samples[i];
    body += "]}";
    const Status sent = run.Post(ctx, "research", body,
                                 {.Idempotent = true, .Budget = Remaining(ctx, opts_.RetryBudget)});
    if (sent) continue;
    const Error& err = sent.error();
    if (!Is(err, coordination::ErrNoLongerHeld)) {
      log_.Warn("Linked: research samples were not recorded",
                {{"run_id", run.ID()},
                 {"samples", samples.size() - at},
                 {"error", coordination::Explain(err)}});
    }
    return;
  }
}

}  // namespace stw::reporting
