/*
 * Collects what a backup run reports and sends it to the control plane from a background thread,
 * so that the backup does not wait for the network. Callers put encoded records into queues
 * guarded by mu_; the flusher takes batches out under the lock and posts them without it. StartRun
 * has to come first: until then only logs are queued and the other reports are ignored. The flush
 * methods run in two modes: a periodic send that is cut off leaves its batch in place, and a final
 * one counts what it cannot deliver as dropped or lost.
 */
#include "services/stowline-worker/reporting/linked_reporter.h"

#include <nlohmann/json.hpp>

#include "services/stowline-worker/settings/defaults.h"

namespace stw::reporting {

using controlclient::JSON;

LinkedReporter::LinkedReporter(coordination::Linked& l)
    : l_(l), opts_(l.Options()), log_(*opts_.Log) {}

// The thread works through this object, so it has to be stopped and joined before any member is
// destroyed.
LinkedReporter::~LinkedReporter() { stopFlusher(); }

Status LinkedReporter::StartRun(const Context& /*ctx*/, bool /*full*/) {
  auto run = l_.Reported(0);
  if (!run) {
    return Fail(Errorf("control: linked mode has no run to report: the lease was not acquired"));
  }
  std::lock_guard lock(mu_);
  // A repeated call, or one after closing, succeeds without starting a second thread.
  if (run_ || closed_) return Ok();
  run_ = run;
  // The thread gets its own copy of the context that stopFlusher cancels. It may start at once,
  // but its first step takes mu_, so it waits until StartRun is done.
  flusher_ = std::jthread(
      [this, ctx = flushing_.ctx](const std::stop_token& stop) { flusher(stop, ctx); });
  log_.Info("Linked: reporting the run to the control plane", {{"run_id", run.ID()}});
  return Ok();
}

void LinkedReporter::Log(const Context& /*ctx*/, logging::Level level, const std::string& message,
                         const std::string& repository) {
  // Encoded before the lock is taken. The time is that of the call, not of the sending.
  const std::string entry = Encode(
      LogEntry{LevelName(level), CleanText(message), repository, std::chrono::system_clock::now()});
  std::lock_guard lock(mu_);
  if (closed_) {
    ++dropped_logs_;
  } else if (logs_.size() < static_cast<size_t>(opts_.MaxQueuedLogs)) {
    logs_.push_back(entry);
    // A full batch need not wait for the interval: with a BatchSize of 3, the third queued entry
    // wakes the flusher.
    if (logs_.size() >= static_cast<size_t>(opts_.BatchSize)) kick();
  } else {
    ++dropped_logs_;
    // One warning for each outage: the flag is cleared when a batch of logs gets through.
    if (!warned_drop_) {
      warned_drop_ = true;
      log_.Warn("Linked: the control plane is not taking logs; dropping them until it does");
    }
  }
}

void LinkedReporter::Result(const Context& /*ctx*/, const engine::RepoResult& result) {
  const std::string row = Encode(ResultRow(result));
  std::lock_guard lock(mu_);
  if (!run_) return;
  // A result too late to be sent is counted and leaves an error, so that the loss is not silent.
  if (closed_) {
    ++lost_results_;
    results_err_ = Errorf("the result arrived after the reporter was closed");
    return;
  }
  results_.push_back(row);
  if (results_.size() >= static_cast<size_t>(opts_.BatchSize)) kick();
}

void LinkedReporter::Progress(const Context& /*ctx*/, const engine::Progress& p) {
  std::lock_guard lock(mu_);
  if (!run_ || closed_) return;
  // Only the newest progress is kept; one not yet sent is overwritten.
  progress_ = Encode(reporting::Progress{p.Successful, p.Failed, p.Skipped});
}

void LinkedReporter::CompleteRun(const Context& /*ctx*/, const engine::Summary* summary,
                                 std::chrono::nanoseconds duration, const Error& err) {
  Completion c = MakeCompletion(summary, duration, err);
  c.Agent = agent();
  std::lock_guard lock(mu_);
  if (!run_ || closed_) return;
  completion_ = std::move(c);
}

Status LinkedReporter::SaveSnapshot(const Context& /*ctx*/, const SnapshotInput& input) {
  Snapshot snapshot = input.Row();
  snapshot.HeadMessage = CleanText(snapshot.HeadMessage);
  std::lock_guard lock(mu_);
  // Having no run to attach it to is no error for the caller: the snapshot is skipped with a
  // warning.
  if (!run_ || closed_) {
    log_.Warn("Linked: no backup run is being reported; skipping the analytics snapshot");
    return Ok();
  }
  snapshot_ = Encode(snapshot);
  return Ok();
}

void LinkedReporter::Research(const Context& /*ctx*/,
                              const std::vector<engine::ResearchSample>& samples) {
  std::vector<ResearchSample> rows = ResearchRows(samples);
  std::lock_guard lock(mu_);
  if (!run_ || !run_.Research() || closed_) return;
  for (auto& row : rows) {
    // The limit holds for the whole queue and not for each call; samples beyond it are dropped.
    if (research_.size() >= settings::kMaxResearchSamples) break;
    research_.push_back(Encode(row));
  }
}

bool LinkedReporter::ResearchConsented() const {
  std::lock_guard lock(mu_);
  return run_ && run_.Research();
}

int64_t LinkedReporter::RunID() const {
  std::lock_guard lock(mu_);
  // 0 stands for no run.
  return run_ ? run_.ID() : 0;
}

void LinkedReporter::kick() {
  // Called with mu_ held. The flag remembers a kick that comes while the flusher is sending, so
  // its next wait ends at once.
  kicked_ = true;
  wake_();
}

void LinkedReporter::stopFlusher() {
  // The stop is seen by the flusher's wait and by every send that the cut
  // below fails, which then keeps its batch for the final sends.
  flusher_.request_stop();
  flushing_.cancel();
  // Not joinable when no run was started or the thread was joined before, so stopping twice does
  // no harm.
  if (flusher_.joinable()) flusher_.join();
}

void LinkedReporter::flusher(const std::stop_token& stop, const Context& ctx) {
  for (;;) {
    // The wait ends at the interval, at a kick (which cancels it) or at
    // the stop (which cancels ctx).
    auto [wait, wake] = WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      wake_ = std::move(wake);
      // A kick that came between two waits had nothing to cancel; it is made good here.
      if (kicked_) wake_();
    }
    opts_.Clock->SleepFor(wait, opts_.FlushInterval);
    CancelFunc woken;
    {
      std::lock_guard lock(mu_);
      woken = std::move(wake_);
      // Cleared before the flushes, so a kick during them counts for the next round. On a stop the
      // queues stay as they are for the final sends.
      kicked_ = false;
      if (stop.stop_requested()) return;
    }
    flushResults(ctx, false);
    if (stop.stop_requested()) return;
    flushLogs(ctx, false);
    flushProgress(ctx, false);
  }
}

// Stays true after the thread is joined, which is why the flush methods test final beside it.
bool LinkedReporter::stopping() const { return flusher_.get_stop_token().stop_requested(); }

void LinkedReporter::flushLogs(const Context& ctx, bool final) {
  for (;;) {
    coordination::ReportedRun run;
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu_);
      if (!run_ || logs_.empty() || (closed_ && !final)) return;
      run = run_;
      if (run.Refused()) {
        // A refused run takes no more reports; its logs are discarded without being counted as
        // dropped.
        logs_.clear();
        return;
      }
      // No time is left for the final sends, so the rest is counted as dropped without another
      // try.
      if (final && ctx.Done()) {
        dropped_logs_ += static_cast<int64_t>(logs_.size());
        logs_.clear();
        return;
      }
      batch = TakeBatch(logs_, static_cast<size_t>(opts_.BatchSize));
    }
    // Sent without mu_, so that callers of Log do not wait for the network.
    const Status sent = run.Post(ctx, "logs", Wrap("logs", batch), {});
    if (sent) {
      std::lock_guard lock(mu_);
      warned_drop_ = false;
      continue;
    }
    const Error& err = sent.error();
    if (Is(err, coordination::ErrNoLongerHeld)) continue;
    std::lock_guard lock(mu_);
    if (!final && stopping()) {
      // Back to the front, to keep the order: batch a, b with c queued since gives a, b, c. This
      // can take the queue past MaxQueuedLogs for a while.
      logs_.insert(logs_.begin(), batch.begin(), batch.end());
      return;
    }
    // Logs are not retried. A periodic flush gives up this batch and leaves the rest for the next
    // round; a final one has no next round and drops the rest as well.
    dropped_logs_ += static_cast<int64_t>(batch.size());
    if (final) {
      dropped_logs_ += static_cast<int64_t>(logs_.size());
      logs_.clear();
    }
    if (!warned_drop_) {
      warned_drop_ = true;
      log_.Warn(
          "Linked: could not send execution logs; dropping them while the control plane is unreachable",
          {{"error", err}});
    }
    return;
  }
}

void LinkedReporter::flushProgress(const Context& ctx, bool final) {
  std::optional<std::string> progress;
  coordination::ReportedRun run;
  {
    std::lock_guard lock(mu_);
    progress = std::move(progress_);
    // Moving from an optional leaves it engaged, so without the reset an emptied progress would be
    // sent next time.
    progress_.reset();
    run = run_;
  }
  if (!progress || !run || run.Refused()) return;
  const Status sent = run.Post(ctx, "progress", *progress, {});
  if (sent) return;
  const Error& err = sent.error();
  if (Is(err, coordination::ErrNoLongerHeld)) return;
  std::lock_guard lock(mu_);
  if (!final && stopping()) {
    // Cut off by Close: the final sends take it unless a newer one came.
    if (!progress_) progress_ = std::move(progress);
    return;
  }
  ++dropped_progress_;
  log_.Debug("Linked: could not send the run's progress", {{"error", err}});
}

Status LinkedReporter::sendResults(const Context& ctx, const coordination::ReportedRun& run,
                                   ResultsBatch& batch, std::chrono::nanoseconds budget) {
  const auto send = [&] {
    return run.Post(ctx, "results", Wrap("results", batch.records),
                    {.Idempotent = true, .Budget = budget, .Key = batch.key});
  };
  Status sent = send();
  const auto* e = sent ? nullptr : As<controlclient::Error>(sent.error());
  // Only a 400 is worth another form of the same results; any other outcome goes back to the
  // caller as it is.
  if (e == nullptr || e->Status != 400) return sent;
  auto shorter = Shortened(batch.records);
  if (!shorter) return sent;
  log_.Warn(
      "Linked: the control plane refused a batch of results; sending it once more with shorter texts",
      {{"run_id", run.ID()}, {"results", batch.records.size()}, {"error", sent.error()}});
  // The content has changed, so it needs a key of its own. As batch is the caller's, a later retry
  // sends the shortened texts under this new key.
  batch = {std::move(*shorter), NewKey()};
  return send();
}

void LinkedReporter::flushResults(const Context& ctx, bool final) {
  for (;;) {
    coordination::ReportedRun run;
    ResultsBatch batch;
    {
      std::lock_guard lock(mu_);
      if (!run_ || (results_.empty() && !unsent_) || (!final && stopping())) return;
      run = run_;
      if (run.Refused()) {
        results_.clear();
        unsent_.reset();
        return;
      }
      // A batch held back from an earlier flush goes first and keeps its key, and new results are
      // not mixed into it.
      if (unsent_) {
        batch = std::move(*unsent_);
        unsent_.reset();
      } else {
        batch = {TakeBatch(results_, static_cast<size_t>(opts_.BatchSize)), NewKey()};
      }
    }
    const auto budget = final ? Remaining(ctx, opts_.RetryBudget) : opts_.RetryBudget;
    const Status sent = sendResults(ctx, run, batch, budget);
    if (sent) continue;
    const Error& err = sent.error();
    if (Is(err, coordination::ErrNoLongerHeld)) continue;
    std::lock_guard lock(mu_);
    if (!final && (stopping() || controlclient::Temporary(err))) {
      // Sent again as it was, under the same key: if the control plane
      // took it before the answer was lost, it takes it once.
      const size_t size = batch.records.size();
      unsent_ = std::move(batch);
      if (!stopping()) {
        log_.Warn(
            "Linked: could not deliver repository results to the control plane; retrying them at the next flush",
            {{"run_id", run.ID()}, {"results", size}, {"error", coordination::Explain(err)}});
      }
      return;
    }
    // Here the batch is given up: the error was not temporary, or this was a final send, where
    // temporary errors count too. The loop then goes on with the next batch.
    lost_results_ += static_cast<int64_t>(batch.records.size());
    results_err_ = coordination::Explain(err);
    log_.Error("Linked: could not deliver repository results to the control plane",
               {{"run_id", run.ID()}, {"results", batch.records.size()}, {"error", results_err_}});
    if (final && ctx.Done()) {
      // With the time used up nothing more can be sent. If a batch of 100 failed with 150 still
      // queued, 250 are counted as lost.
      lost_results_ += static_cast<int64_t>(results_.size());
      results_.clear();
      return;
    }
  }
}

std::shared_ptr<ResearchReporter> NewLinkedReporter(coordination::Linked& linked) {
  return std::make_shared<LinkedReporter>(linked);
}

}  // namespace stw::reporting
