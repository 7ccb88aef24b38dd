// The reporter a run hands its records to. A linked run reports to the
// control plane without ever waiting on it; an unlinked run uses Nop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "services/stowline-worker/engine/engine.h"
#include "services/stowline-worker/reporting/records.h"

namespace stw::coordination {
class Linked;
}

namespace stw::reporting {

class Reporter : public engine::Telemetry {
 public:
  // Delivers what is queued, the completion last, within ctx's deadline;
  // once ctx is cancelled (a second stop signal) only one last attempt at
  // the completion is made. The only error path of a reporter besides
  // StartRun.
  virtual Status Close(const Context& ctx) = 0;
  // summary may be null (the run failed before it had one).
  virtual void CompleteRun(const Context& ctx, const engine::Summary* summary,
                           std::chrono::nanoseconds duration, const Error& err) = 0;
  virtual int64_t RunID() const = 0;
  virtual Status SaveSnapshot(const Context& ctx, const SnapshotInput& snapshot) = 0;
  virtual Status StartRun(const Context& ctx, bool full) = 0;
};

class ResearchReporter : public Reporter, public engine::ResearchRecorder {
 public:
  virtual bool ResearchConsented() const = 0;
};

// Reports nothing.
class Nop : public Reporter {
 public:
  Status Close(const Context&) override { return Ok(); }
  void CompleteRun(const Context&, const engine::Summary*, std::chrono::nanoseconds,
                   const Error&) override {}
  void Log(const Context&, logging::Level, const std::string&, const std::string&) override {}
  void Progress(const Context&, const engine::Progress&) override {}
  void Result(const Context&, const engine::RepoResult&) override {}
  int64_t RunID() const override { return 0; }
  Status SaveSnapshot(const Context&, const SnapshotInput&) override { return Ok(); }
  Status StartRun(const Context&, bool) override { return Ok(); }
};

// The reporter of a linked run: records are queued under a short lock and
// a flusher sends them every FlushInterval or when a batch is full; logs and
// progress are dropped (and counted) while the control plane is away,
// results are kept and retried, and Close sends the completion last.
std::shared_ptr<ResearchReporter> NewLinkedReporter(coordination::Linked& linked);

}  // namespace stw::reporting
