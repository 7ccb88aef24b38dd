// The coordinator of a linked worker's runs: starts a run on the control
// plane and keeps its lease, reads the account's schedule (kept on disk
// with its entity tag), claims and finishes backup requests, and records
// the run's completion. Once the control plane says this machine no longer
// holds the run, every later call for it is refused here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logging.h"
#include "services/stowline-worker/controlclient/client.h"
#include "services/stowline-worker/coordination/heartbeat.h"

namespace stw::coordination {

// Wrapped by every refusal of a call for a run this machine no longer holds.
inline constexpr Sentinel ErrNoLongerHeld{"this machine no longer holds the run"};

struct LinkedOptions {
  std::string Version;  // the worker's short version
  std::string Host;     // this machine's host name
  std::string Sink;     // the configured sink kind
  std::chrono::nanoseconds FlushInterval = settings::kReportFlushInterval;
  int BatchSize = settings::kReportBatch;  // kept within 1 and settings::kMaxReportBatch
  std::chrono::nanoseconds RetryBudget = settings::kReportRetryBudget;
  int MaxQueuedLogs = settings::kMaxQueuedLogs;
  std::chrono::nanoseconds CallTimeout = settings::kControlPlaneCallTimeout;
  std::string ScheduleFile;            // the kept schedule; empty: not kept
  std::string ScheduleKey;             // the link the kept schedule belongs to
  std::optional<logging::Logger> Log;  // absent: the process-wide logger
  // The lease's heartbeat and the reporter's flushes; null: the machine's clocks.
  std::shared_ptr<const stw::Clock> Clock;
};

struct ScheduleSlot {
  int64_t MinuteOfWeek = 0;
  int64_t IntervalMinutes = 0;
};

// What a scheduled run is due to do.
enum class Due { kNothing = 0, kRequests = 1, kFull = 2 };

struct Schedule {
  std::optional<TimePoint> LastFullRunAt;
  int64_t PendingRequests = 0;
  std::optional<ScheduleSlot> Slot;
  std::optional<TimePoint> NextRunAt;
  int64_t CheckAfterSeconds = 0;

  // A full backup when none was ever completed, when the slot's next run
  // has come, or (without a slot's next run) once min_interval has passed
  // since the last; otherwise the pending requests, if any.
  coordination::Due Due(TimePoint now, std::chrono::nanoseconds min_interval) const;
};

struct Request {
  int64_t ID = 0;
  std::string TargetRepo;  // lower case; empty: every repository
  std::string RequestedBy;
  std::string Reason;
};

struct CompletionSummary {
  int64_t Total = 0, Successful = 0, Failed = 0, Skipped = 0;
};

// The record that ends a run; telemetry and agent come from the reporter,
// encoded (empty: left out).
struct Completion {
  CompletionSummary Summary;
  int64_t DurationMS = 0;
  std::optional<std::string> Error;  // absent: null
  std::string Telemetry;
  std::string Agent;
};

class Linked;

// One run the control plane started, shared with the heartbeat and the
// reporter.
struct RunState {
  int64_t ID = 0;
  bool Research = false;
  std::atomic<bool> Completing = false;  // the completion is on its way
  std::atomic<bool> Refused = false;     // the control plane refused the run
};

// A started run as its reporter sees it: what it is, and the calls that
// report on it. An answer that this machine no longer holds the run loses
// it: the call gives ErrNoLongerHeld and Refused() turns true.
class ReportedRun {
 public:
  ReportedRun() = default;  // no run
  explicit operator bool() const { return run_ != nullptr; }

  int64_t ID() const { return run_->ID; }
  bool Research() const { return run_->Research; }
  // The control plane refused the run: nothing more is sent for it.
  bool Refused() const { return run_->Refused; }
  // POSTs an encoded record to the run's what ("logs", "results", ...).
  Status Post(const Context& ctx, std::string_view what, const std::string& body,
              const controlclient::Policy& policy) const;
  // Records the run's completion; budget bounds its retries.
  Status Complete(const Context& ctx, std::chrono::nanoseconds budget,
                  const Completion& completion) const;

 private:
  friend class Linked;
  ReportedRun(Linked* linked, std::shared_ptr<RunState> run)
      : linked_(linked), run_(std::move(run)) {}
  Linked* linked_ = nullptr;
  std::shared_ptr<RunState> run_;
};

class Lease {
 public:
  Lease(Linked& l, std::shared_ptr<RunState> run, std::string holder, LeaseOptions opts,
        TimePoint renewed_at);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const std::string& Holder() const { return holder_; }
  // Starts keeping the lease alive; lost is told once why it was lost.
  void Keep(Lost lost);
  // Stops the heartbeat and makes sure the run is recorded as ended.
  Status Release(const Context& ctx);

  const LeaseOptions& Options() const { return opts_; }

 private:
  Result<bool> renew(const Context& ctx);

  Linked& l_;
  std::shared_ptr<RunState> run_;
  std::string holder_;
  LeaseOptions opts_;
  TimePoint renewed_at_;
  std::mutex mu_;  // guards stop_
  StopHeartbeat stop_;
};

struct Acquired {
  std::unique_ptr<Lease> lease;  // null: another run holds the lease
  std::string holder;
};

class Linked {
 public:
  Linked(std::shared_ptr<const controlclient::Client> client, const LinkedOptions& opts);

  // Starts a run; another run holding the lease is no error: no lease, and
  // that run's holder.
  Result<Acquired> Acquire(const Context& ctx, std::string_view name, bool full);
  Result<std::vector<Request>> Claim(const Context& ctx, int64_t run_id);
  Result<int64_t> FailInterrupted(const Context& ctx);
  Status Finish(const Context& ctx, int64_t run_id, const std::vector<int64_t>& done,
                const std::vector<int64_t>& failed);
  Result<int64_t> PendingRequests(const Context& ctx);
  Result<Schedule> GetSchedule(const Context& ctx);

  // The current run for its reporter, when there is one and id is 0 or its
  // id; empty otherwise.
  ReportedRun Reported(int64_t id);

  const LinkedOptions& Options() const { return opts_; }

 private:
  friend class Lease;
  friend class ReportedRun;

  // The current run, when there is one and id is 0 or its id.
  std::shared_ptr<RunState> current(int64_t id) const;
  // Records the completion of run.
  Status complete(const Context& ctx, const std::shared_ptr<RunState>& run,
                  std::chrono::nanoseconds budget, const Completion& completion);
  // Marks the run lost; only the first call logs.
  void lose(const std::shared_ptr<RunState>& run, const std::string& reason);
  // err, or, for a RUN_NOT_HELD answer, the run lost and ErrNoLongerHeld.
  stw::Error checkHeld(const std::shared_ptr<RunState>& run, const stw::Error& err);

  std::optional<std::pair<Schedule, std::string>> keptSchedule() const;
  void keepSchedule(const controlclient::JSON& answer, const std::string& etag) const;

  std::shared_ptr<const controlclient::Client> client_;
  LinkedOptions opts_;
  logging::Logger log_;
  mutable std::mutex mu_;  // guards run_
  std::shared_ptr<RunState> run_;
};

// The holder name's prefix for this host: its visible characters, at most
// 64 bytes, or "agent".
std::string HolderHost(std::string_view host);

// 401 and 403 explained: the agent token is no longer accepted.
stw::Error Explain(const stw::Error& err);

}  // namespace stw::coordination
