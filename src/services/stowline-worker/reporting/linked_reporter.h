// The reporter of a linked run. Producers only encode and append under a
// short lock; a flusher thread sends batches (linked_reporter.cc); Close
// drains what is left within its deadline and sends the completion last
// (linked_reporter_close.cc).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "services/stowline-worker/coordination/linked.h"
#include "services/stowline-worker/reporting/report_batches.h"
#include "services/stowline-worker/reporting/reporter.h"

namespace stw::reporting {

class LinkedReporter : public ResearchReporter {
 public:
  explicit LinkedReporter(coordination::Linked& l);
  ~LinkedReporter() override;
  LinkedReporter(const LinkedReporter&) = delete;
  LinkedReporter& operator=(const LinkedReporter&) = delete;

  Status StartRun(const Context& ctx, bool full) override;
  void Log(const Context& ctx, logging::Level level, const std::string& message,
           const std::string& repository) override;
  void Result(const Context& ctx, const engine::RepoResult& result) override;
  void Progress(const Context& ctx, const engine::Progress& p) override;
  void CompleteRun(const Context& ctx, const engine::Summary* summary,
                   std::chrono::nanoseconds duration, const Error& err) override;
  Status SaveSnapshot(const Context& ctx, const SnapshotInput& input) override;
  void Research(const Context& ctx, const std::vector<engine::ResearchSample>& samples) override;
  bool ResearchConsented() const override;
  int64_t RunID() const override;
  Status Close(const Context& ctx) override;

 private:
  Agent agent() const;
  // How many lanes the final sends of logs and of results take: one per
  // queued batch (a results batch to send again is one of its own), within
  // kFinalSendLanes.
  std::pair<size_t, size_t> finalLanes() const;
  // Wakes the flusher without waiting; the lock is held.
  void kick();
  // Stops the flusher, cutting off a send in flight: what it was sending
  // stays queued for the final sends.
  void stopFlusher();
  void flusher(const std::stop_token& stop, const Context& ctx);
  // Whether the flusher was told to stop (Close has begun).
  bool stopping() const;
  void flushLogs(const Context& ctx, bool final);
  void flushProgress(const Context& ctx, bool final);
  // Sends a batch under its idempotency key, once more with shortened texts
  // (and a key of their own) after a 400; the batch and key as last sent are
  // left in batch.
  Status sendResults(const Context& ctx, const coordination::ReportedRun& run, ResultsBatch& batch,
                     std::chrono::nanoseconds budget);
  // In the final flush ctx carries the deadline that bounds every send.
  void flushResults(const Context& ctx, bool final);
  void sendSnapshot(const Context& ctx, const coordination::ReportedRun& run,
                    const std::string& snapshot);
  void sendResearch(const Context& ctx, const coordination::ReportedRun& run,
                    const std::deque<std::string>& samples);

  coordination::Linked& l_;
  const coordination::LinkedOptions opts_;
  logging::Logger log_;
  mutable std::mutex mu_;
  CancelFunc wake_;  // ends the flusher's wait
  bool kicked_ = false;
  coordination::ReportedRun run_;
  bool closed_ = false;
  std::deque<std::string> logs_, results_;
  std::optional<ResultsBatch> unsent_;  // a batch to send again before results_
  std::optional<std::string> progress_, snapshot_;
  std::optional<Completion> completion_;
  std::vector<std::string> research_;
  int64_t dropped_logs_ = 0, dropped_progress_ = 0, lost_results_ = 0;
  Error results_err_;
  bool warned_drop_ = false;
  Derived flushing_ = WithCancel(Background());  // the flusher's sends; cut off by Close
  std::jthread flusher_;
};

}  // namespace stw::reporting
