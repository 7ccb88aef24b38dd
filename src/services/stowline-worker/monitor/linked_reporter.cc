// The reporter of a linked run. Producers only encode and append under a
// short lock; a flusher task sends batches; Close drains under time limits
// and sends the completion last.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "services/stowline-worker/control/linked.h"
#include "services/stowline-worker/monitor/reporter.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/settings/platform.h"

namespace stw::monitor {
namespace {

using namespace std::chrono_literals;
using controlplane::JSON;

// The JSON object {key: [entries...]} of encoded entries.
std::string Wrap(std::string_view key, const std::deque<std::string>& entries) {
  std::string body = "{\"" + std::string(key) + "\":[";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return body + "]}";
}

// The batch at the front of a queue, taken out of it.
std::deque<std::string> TakeBatch(std::deque<std::string>& queue, size_t batch_size) {
  std::deque<std::string> batch;
  size_t bytes = 0;
  while (!queue.empty() && batch.size() < batch_size) {
    const size_t next = bytes + queue.front().size() + 1;
    if (!batch.empty() && next > settings::kMaxReportBatchBytes) break;
    bytes = next;
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return batch;
}

// A results batch with its long texts shortened, or nothing when a record
// does not decode.
std::optional<std::deque<std::string>> Shortened(const std::deque<std::string>& batch) {
  std::deque<std::string> out;
  for (const auto& record : batch) {
    JSON r = JSON::parse(record, nullptr, false);
    if (!r.is_object()) return std::nullopt;
    for (const char* key : {"repository", "status", "commit_hash", "error"}) {
      if (const auto it = r.find(key); it != r.end() && it->is_string())
        *it = ShortText(it->get<std::string>(), settings::kShortenedText);
    }
    out.push_back(r.dump(-1, ' ', false, JSON::error_handler_t::replace));
  }
  return out;
}

// A batch of results and the idempotency key it is sent under, kept when it
// is sent again.
struct ResultsBatch {
  std::deque<std::string> records;
  std::string key;
};

std::string NewKey() {
  auto random = crypto::RandomBytes(32);
  return random ? crypto::Base64URLEncode(*random) : std::string();
}

// The time left until ctx's deadline (at least a nanosecond, so that it
// never reads as "no budget"), or fallback without one.
std::chrono::nanoseconds Remaining(const Context& ctx, std::chrono::nanoseconds fallback) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return fallback;
  return std::max<std::chrono::nanoseconds>(*deadline - Context::Clock::now(), 1ns);
}

class linkedReporter : public ResearchReporter {
 public:
  explicit linkedReporter(control::Linked& l) : l_(l), opts_(l.Options()), log_(*opts_.Log) {}
  ~linkedReporter() override { stopFlusher(); }

  Status StartRun(const Context& /*ctx*/, bool /*full*/) override {
    auto run = l_.current(0);
    if (!run) {
      return Fail(Errorf("control: linked mode has no run to report: the lease was not acquired"));
    }
    std::lock_guard lock(mu_);
    if (run_ || closed_) return Ok();
    run_ = run;
    flusher_ = std::thread([this, ctx = flushing_.ctx] { flusher(ctx); });
    log_.Info("Linked: reporting the run to the control plane", {{"run_id", run->id}});
    return Ok();
  }

  void Log(const Context& /*ctx*/, logging::Level level, const std::string& message,
           const std::string& repository) override {
    const std::string entry = Encode(LogEntry{LevelName(level), CleanText(message), repository,
                                              std::chrono::system_clock::now()});
    std::lock_guard lock(mu_);
    if (closed_) {
      ++dropped_logs_;
    } else if (logs_.size() < static_cast<size_t>(opts_.MaxQueuedLogs)) {
      logs_.push_back(entry);
      if (logs_.size() >= static_cast<size_t>(opts_.BatchSize)) kick();
    } else {
      ++dropped_logs_;
      if (!warned_drop_) {
        warned_drop_ = true;
        log_.Warn("Linked: the control plane is not taking logs; dropping them until it does");
      }
    }
  }

  void Result(const Context& /*ctx*/, const engine::RepoResult& result) override {
    const std::string row = Encode(ResultRow(result));
    std::lock_guard lock(mu_);
    if (!run_) return;
    if (closed_) {
      ++lost_results_;
      results_err_ = Errorf("the result arrived after the reporter was closed");
      return;
    }
    results_.push_back(row);
    if (results_.size() >= static_cast<size_t>(opts_.BatchSize)) kick();
  }

  void Progress(const Context& /*ctx*/, const engine::Progress& p) override {
    std::lock_guard lock(mu_);
    if (!run_ || closed_) return;
    progress_ = Encode(monitor::Progress{p.Successful, p.Failed, p.Skipped});
  }

  void CompleteRun(const Context& /*ctx*/, const engine::Summary* summary,
                   std::chrono::nanoseconds duration, const Error& err) override {
    Completion c = MakeCompletion(summary, duration, err);
    c.Agent = agent();
    std::lock_guard lock(mu_);
    if (!run_ || closed_) return;
    completion_ = std::move(c);
  }

  Status SaveSnapshot(const Context& /*ctx*/, const SnapshotInput& input) override {
    Snapshot snapshot = input.Row();
    snapshot.HeadMessage = CleanText(snapshot.HeadMessage);
    std::lock_guard lock(mu_);
    if (!run_ || closed_) {
      log_.Warn("Linked: no backup run is being reported; skipping the analytics snapshot");
      return Ok();
    }
    snapshot_ = Encode(snapshot);
    return Ok();
  }

  void Research(const Context& /*ctx*/,
                const std::vector<engine::ResearchSample>& samples) override {
    std::vector<ResearchSample> rows = ResearchRows(samples);
    std::lock_guard lock(mu_);
    if (!run_ || !run_->research || closed_) return;
    for (auto& row : rows) {
      if (research_.size() >= settings::kMaxResearchSamples) break;
      research_.push_back(Encode(row));
    }
  }

  bool ResearchConsented() const override {
    std::lock_guard lock(mu_);
    return run_ && run_->research;
  }

  int64_t RunID() const override {
    std::lock_guard lock(mu_);
    return run_ ? run_->id : 0;
  }

  Status Close(const Context& ctx) override {
    std::shared_ptr<control::linkedRun> run;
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
      control::Completion c;
      c.Summary = {completion->Total, completion->Successful, completion->Failed,
                   completion->Skipped};
      c.DurationMS = completion->DurationMS;
      if (!completion->Error.empty()) c.Error = completion->Error;
      if (completion->Telemetry) c.Telemetry = Encode(*completion->Telemetry);
      c.Agent = Encode(completion->Agent);
      Status recorded = Fail(ErrCanceled);
      if (!ctx.Err()) recorded = l_.complete(ctx, run, Remaining(ctx, opts_.RetryBudget), c);
      if (!recorded && ctx.Err() && !run->notHeld) {
        // A second stop signal, or the deadline, ended the sends: one last
        // attempt of its own.
        auto [last, cancel] = WithTimeout(WithoutCancel(ctx), settings::kLastCompletionAttempt);
        recorded = l_.complete(last, run, std::chrono::nanoseconds(0), c);
      }
      if (!recorded && !Is(recorded.error(), control::errNoLongerHeld)) {
        completion_err = recorded.error();
      }
    }
    if (run->notHeld) {
      return Fail(Errorf(
          "control: run {}: {}: what was still queued and its completion were not sent, and the control plane's abandoned-run job fails it",
          run->id, control::errNoLongerHeld));
    }
    std::vector<Error> errors;
    {
      std::lock_guard lock(mu_);
      if (dropped_logs_ > 0 || dropped_progress_ > 0 || lost_results_ > 0) {
        log_.Warn("Linked: some telemetry did not reach the control plane",
                  {{"run_id", run->id},
                   {"dropped_logs", dropped_logs_},
                   {"dropped_progress", dropped_progress_},
                   {"lost_results", lost_results_}});
      }
      if (lost_results_ > 0) {
        errors.push_back(
            Errorf("control: {} repository results of run {} did not reach the control plane: {}",
                   lost_results_, run->id, results_err_));
      }
    }
    if (completion_err) errors.push_back(completion_err);
    if (Error joined = Join(std::move(errors))) return Fail(joined);
    return Ok();
  }

 private:
  Agent agent() const { return Agent{opts_.Version, settings::BuildPlatform(), opts_.Sink}; }

  static std::string runPath(const std::shared_ptr<control::linkedRun>& run, const char* what) {
    return "/v1/runs/" + std::to_string(run->id) + "/" + what;
  }

  // How many lanes the final sends of logs and of results take: one per
  // queued batch (a results batch to send again is one of its own), within
  // kFinalSendLanes.
  std::pair<size_t, size_t> finalLanes() const {
    const auto batches = [&](size_t queued) {
      const auto batch = static_cast<size_t>(opts_.BatchSize);
      return (queued + batch - 1) / batch;
    };
    const auto lanes = [](size_t n) { return std::clamp<size_t>(n, 1, settings::kFinalSendLanes); };
    std::lock_guard lock(mu_);
    return {lanes(batches(logs_.size())), lanes(batches(results_.size()) + (unsent_ ? 1 : 0))};
  }

  // Signals the flusher without waiting; the lock is held.
  void kick() {
    kicked_ = true;
    wake_.notify_all();
  }

  // Stops the flusher, cutting off a send in flight: what it was sending
  // stays queued for the final sends.
  void stopFlusher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wake_.notify_all();
    }
    flushing_.cancel();
    if (flusher_.joinable()) flusher_.join();
  }

  void flusher(const Context& ctx) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, opts_.FlushInterval, [&] { return kicked_ || stopping_; });
        kicked_ = false;
        if (stopping_) return;
      }
      flushResults(ctx, false);
      if (stopped()) return;
      flushLogs(ctx, false);
      flushProgress(ctx, false);
    }
  }

  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void flushLogs(const Context& ctx, bool final) {
    for (;;) {
      std::shared_ptr<control::linkedRun> run;
      std::deque<std::string> batch;
      {
        std::lock_guard lock(mu_);
        if (!run_ || logs_.empty() || (closed_ && !final)) return;
        run = run_;
        if (run->notHeld) {
          logs_.clear();
          return;
        }
        if (final && ctx.Done()) {
          dropped_logs_ += static_cast<int64_t>(logs_.size());
          logs_.clear();
          return;
        }
        batch = TakeBatch(logs_, static_cast<size_t>(opts_.BatchSize));
      }
      const Status sent = l_.Client().SendEncoded(ctx, "POST", runPath(run, "logs"),
                                                  Wrap("logs", batch), nullptr, {});
      if (sent) {
        std::lock_guard lock(mu_);
        warned_drop_ = false;
        continue;
      }
      const Error err = l_.notHeld(run, sent.error());
      if (Is(err, control::errNoLongerHeld)) continue;
      std::lock_guard lock(mu_);
      if (!final && stopping_) {
        logs_.insert(logs_.begin(), batch.begin(), batch.end());
        return;
      }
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

  void flushProgress(const Context& ctx, bool final) {
    std::optional<std::string> progress;
    std::shared_ptr<control::linkedRun> run;
    {
      std::lock_guard lock(mu_);
      progress = std::move(progress_);
      progress_.reset();
      run = run_;
    }
    if (!progress || !run || run->notHeld) return;
    const Status sent =
        l_.Client().SendEncoded(ctx, "POST", runPath(run, "progress"), *progress, nullptr, {});
    if (sent) return;
    const Error err = l_.notHeld(run, sent.error());
    if (Is(err, control::errNoLongerHeld)) return;
    std::lock_guard lock(mu_);
    if (!final && stopping_) {
      // Cut off by Close: the final sends take it unless a newer one came.
      if (!progress_) progress_ = std::move(progress);
      return;
    }
    ++dropped_progress_;
    log_.Debug("Linked: could not send the run's progress", {{"error", err}});
  }

  // Sends a batch under its idempotency key, once more with shortened texts
  // (and a key of their own) after a 400; the batch and key as last sent are
  // left in batch.
  Status sendResults(const Context& ctx, const std::shared_ptr<control::linkedRun>& run,
                     ResultsBatch& batch, std::chrono::nanoseconds budget) {
    const auto send = [&] {
      return l_.Client().SendEncoded(ctx, "POST", runPath(run, "results"),
                                     Wrap("results", batch.records), nullptr,
                                     {.Idempotent = true, .Budget = budget, .Key = batch.key});
    };
    Status sent = send();
    const auto* e = sent ? nullptr : As<controlplane::Error>(sent.error());
    if (e == nullptr || e->Status != 400) return sent;
    auto shorter = Shortened(batch.records);
    if (!shorter) return sent;
    log_.Warn(
        "Linked: the control plane refused a batch of results; sending it once more with shorter texts",
        {{"run_id", run->id}, {"results", batch.records.size()}, {"error", sent.error()}});
    batch = {std::move(*shorter), NewKey()};
    return send();
  }

  // In the final flush ctx carries the deadline that bounds every send.
  void flushResults(const Context& ctx, bool final) {
    for (;;) {
      std::shared_ptr<control::linkedRun> run;
      ResultsBatch batch;
      {
        std::lock_guard lock(mu_);
        if (!run_ || (results_.empty() && !unsent_) || (!final && stopping_)) return;
        run = run_;
        if (run->notHeld) {
          results_.clear();
          unsent_.reset();
          return;
        }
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
      const Error err = l_.notHeld(run, sent.error());
      if (Is(err, control::errNoLongerHeld)) continue;
      std::lock_guard lock(mu_);
      if (!final && (stopping_ || controlplane::Temporary(err))) {
        // Sent again as it was, under the same key: if the control plane
        // took it before the answer was lost, it takes it once.
        const size_t size = batch.records.size();
        unsent_ = std::move(batch);
        if (!stopping_) {
          log_.Warn(
              "Linked: could not deliver repository results to the control plane; retrying them at the next flush",
              {{"run_id", run->id}, {"results", size}, {"error", control::explain(err)}});
        }
        return;
      }
      lost_results_ += static_cast<int64_t>(batch.records.size());
      results_err_ = control::explain(err);
      log_.Error("Linked: could not deliver repository results to the control plane",
                 {{"run_id", run->id}, {"results", batch.records.size()}, {"error", results_err_}});
      if (final && ctx.Done()) {
        lost_results_ += static_cast<int64_t>(results_.size());
        results_.clear();
        return;
      }
    }
  }

  void sendSnapshot(const Context& ctx, const std::shared_ptr<control::linkedRun>& run,
                    const std::string& snapshot) {
    if (run->notHeld) return;
    const Status sent = l_.Client().SendEncoded(ctx, "POST", runPath(run, "snapshot"), snapshot,
                                                nullptr, {.Idempotent = true});
    if (sent) return;
    const Error err = l_.notHeld(run, sent.error());
    if (!Is(err, control::errNoLongerHeld)) {
      log_.Error("Analytics snapshot failed",
                 {{"run_id", run->id}, {"error", control::explain(err)}});
    }
  }

  void sendResearch(const Context& ctx, const std::shared_ptr<control::linkedRun>& run,
                    const std::deque<std::string>& samples) {
    const std::string agent_json = Encode(agent());
    for (size_t at = 0; at < samples.size(); at += settings::kResearchSlice) {
      if (run->notHeld) return;
      const size_t end = std::min(samples.size(), at + settings::kResearchSlice);
      std::string body =
          "{\"agent\":" + (agent_json.empty() ? std::string("{}") : agent_json) + ",\"samples\":[";
      for (size_t i = at; i < end; ++i) body += (i > at ? "," : "") + samples[i];
      body += "]}";
      const Status sent = l_.Client().SendEncoded(
          ctx, "POST", runPath(run, "research"), body, nullptr,
          {.Idempotent = true, .Budget = Remaining(ctx, opts_.RetryBudget)});
      if (sent) continue;
      const Error err = l_.notHeld(run, sent.error());
      if (!Is(err, control::errNoLongerHeld)) {
        log_.Warn("Linked: research samples were not recorded", {{"run_id", run->id},
                                                                 {"samples", samples.size() - at},
                                                                 {"error", control::explain(err)}});
      }
      return;
    }
  }

  control::Linked& l_;
  const control::LinkedOptions opts_;
  logging::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool kicked_ = false;
  std::shared_ptr<control::linkedRun> run_;
  bool closed_ = false;
  std::deque<std::string> logs_, results_;
  std::optional<ResultsBatch> unsent_;  // a batch to send again before results_
  std::optional<std::string> progress_, snapshot_;
  std::optional<Completion> completion_;
  std::vector<std::string> research_;
  int64_t dropped_logs_ = 0, dropped_progress_ = 0, lost_results_ = 0;
  Error results_err_;
  bool warned_drop_ = false;
  bool stopping_ = false;
  Derived flushing_ = WithCancel(Background());  // the flusher's sends; cut off by Close
  std::thread flusher_;
};

}  // namespace

std::shared_ptr<ResearchReporter> NewLinkedReporter(control::Linked& linked) {
  return std::make_shared<linkedReporter>(linked);
}

}  // namespace stw::monitor
