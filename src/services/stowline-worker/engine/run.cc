// The run pipeline: records the planned outcomes, makes archives on a pool of
// workers, stores and records them from a single consumer, prunes, and
// removes superseded and legacy archives.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "platform/channel/channel.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/engine/research.h"
#include "services/stowline-worker/engine/workers.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class RemovalKind { kLegacy, kPruned, kSuperseded };

std::string_view KindText(RemovalKind kind) {
  switch (kind) {
    case RemovalKind::kLegacy:
      return "legacy name";
    case RemovalKind::kPruned:
      return "no longer on GitHub";
    case RemovalKind::kSuperseded:
      return "superseded";
  }
  return "";
}

struct Removal {
  std::string key;
  RemovalKind kind;
  std::string repo;  // key name; only for pruning
};

// A worker's product.
struct Made {
  Item* item = nullptr;
  std::optional<archive::Archive> archive;
  Error err;
  TimePoint start;
  nanoseconds duration{0};
};

// An archive stored but not yet recorded.
struct Stored {
  Item* item;
  std::string sha256;
  int64_t size;
  std::string head;
  TimePoint start;
  nanoseconds duration;
  engine::Phases phases;
  int64_t cloned;
};

std::string Plural(size_t n) { return n == 1 ? "archive" : "archives"; }

class RunRecord {
 public:
  RunRecord(const Engine& engine, const Options& options, Plan& plan)
      : engine_(engine), options_(options), plan_(plan), log_(LoggerOf(engine)) {
    batched_ = sink::CapabilityOf<sink::Batched>(*engine.Sink);
    batch_ = batched_ ? std::max(1, batched_->BatchSize()) : 1;
    for (auto& row : plan.rows) {
      std::string name = row.FullName;
      rows_.emplace(std::move(name), std::move(row));
    }
    plan.rows.clear();
  }

  Status Execute(const Context& ctx) {
    RecordPlanned(ctx);
    ReportDamaged(ctx);
    if (options_.LegacyCleanup) CheckLegacy(ctx);
    STW_TRY(Pipeline(ctx));
    Prune(ctx);
    for (int i = 0; i < 3; ++i) {
      if (auto flushed = Flush(ctx); !flushed) {
        FailPending(ctx, flushed.error());
        return flushed;
      }
    }
    return Ok();
  }

  Summary BuildSummary() const {
    Summary s = summary_;
    s.Outcomes = outcomes_;
    const Summary counted = plan_.DryRunSummary();
    s.Reasons = counted.Reasons;
    s.StatOutcomes = counted.StatOutcomes;
    if (state_errors_ > 0) {
      s.Problems.push_back(fmt::format(
          "the state of {} repositories could not be recorded; they will be backed up again",
          state_errors_));
    }
    for (const auto& [name, row] : rows_) {  // key-name order
      if (row.ArchiveKey.empty()) continue;
      ++s.Archives.Count;
      s.Archives.TotalBytes += row.ArchiveSize;
      if (row.ArchiveSize > s.Archives.LargestBytes) {  // a tie keeps the first in key-name order
        s.Archives.LargestBytes = row.ArchiveSize;
        s.Archives.LargestKey = row.ArchiveKey;
      }
    }
    return s;
  }

  const std::map<std::string, RepoResult>& Archived() const { return archived_; }

 private:
  void Tell(const Context& ctx, logging::Level level, const std::string& message,
            const std::string& repository) {
    if (engine_.Telemetry) engine_.Telemetry->Log(ctx, level, message, repository);
  }

  state::Repo RowOf(const Item& item) const {
    state::Repo row;
    if (auto it = rows_.find(item.name); it != rows_.end()) {
      row = it->second;
    } else if (item.has_prev) {
      row = item.prev;
    }
    row.FullName = item.name;
    row.DisplayName = item.repo.FullName;
    row.Private = item.repo.Private;
    if (row.ArchiveFormat.empty()) row.ArchiveFormat = options_.Format;
    row.MissingSince.reset();
    return row;
  }

  void SaveRow(const Context& ctx, const state::Repo& row) {
    if (auto saved = engine_.State->Save(ctx, row); !saved) {
      ++state_errors_;
      log_.Error(ctx, "Could not record the repository state; it will be backed up again",
                 {{"repository", row.DisplayName}, {"error", saved.error()}});
      return;
    }
    rows_[row.FullName] = row;
  }

  void Finish(const Context& ctx, const Item& item, state::Repo row, nanoseconds duration,
              const std::string& head, int64_t size, int64_t cloned, engine::Phases phases) {
    if (row.Status != state::kFailed) row.ArchiveFormat = options_.Format;
    SaveRow(ctx, row);
    outcomes_[item.name] = row.Status;
    if (row.Status == state::kOK) ++summary_.BackedUp;
    if (row.Status == state::kEmpty) ++summary_.Empty;
    if (row.Status == state::kFailed) ++summary_.Failed;
    if (row.Status == state::kTooLarge) ++summary_.TooLarge;
    RepoResult result{item.repo.FullName, row.Status, head,      size,   duration,
                      row.LastError,      item.code,  item.stat, phases, cloned};
    archived_[item.name] = result;
    if (engine_.Telemetry) {
      engine_.Telemetry->Result(ctx, result);
      engine_.Telemetry->Progress(ctx, {summary_.BackedUp, summary_.Failed, summary_.Skipped()});
    }
  }

  void FailRepo(const Context& ctx, const Item& item, TimePoint start, nanoseconds duration,
                const Error& err) {
    state::Repo row = RowOf(item);
    row.Status = state::kFailed;
    row.LastAttemptAt = start;
    row.LastError = err.Message();
    Finish(ctx, item, row, duration, "", 0, 0, {});
    log_.Error(ctx, "Repository backup failed",
               {{"repository", item.repo.FullName}, {"error", err}});
  }

  void RecordPlanned(const Context& ctx) {
    std::vector<std::string> withheld;
    for (auto& item : plan_.items) {
      switch (item.act) {
        case Action::kSkip:
          if (item.has_prev && !item.repo.Disabled) outcomes_[item.name] = item.prev.Status;
          ++summary_.Unchanged;
          break;
        case Action::kWithhold: {
          state::Repo row = RowOf(item);
          row.Status = state::kWithheld;
          row.Private = true;
          SaveRow(ctx, row);
          outcomes_[item.name] = std::string(state::kWithheld);
          ++summary_.Withheld;
          withheld.push_back(item.repo.FullName);
          break;
        }
        case Action::kDefer:
          ++summary_.Deferred;
          break;
        case Action::kBackup:
          break;
      }
    }
    if (!withheld.empty()) {
      log_.Warn(ctx, "Private repositories withheld",
                {{"reason", options_.WithheldReason},
                 {"count", withheld.size()},
                 {"repositories", withheld}});
      Tell(ctx, logging::Level::kWarn,
           fmt::format("{} private repositories withheld: {}", withheld.size(),
                       options_.WithheldReason),
           "");
    }
    const TimePoint now = NowOf(engine_);
    for (const auto& missing : plan_.newly_missing) {
      state::Repo row = missing;
      if (auto it = rows_.find(row.FullName); it != rows_.end()) row = it->second;
      row.Status = state::kMissing;
      row.MissingSince = now;
      SaveRow(ctx, row);
      const std::string message =
          row.ArchiveKey.empty()
              ? "Repository is no longer listed by GitHub; no archive is stored"
              : "Repository is no longer listed by GitHub; its archive is retained";
      const auto found = plan_.found.find(row.FullName);
      if (found != plan_.found.end()) {
        log_.Warn(ctx, message,
                  {{"repository", row.DisplayName},
                   {"key", row.ArchiveKey},
                   {"github", found->second.String()}});
        Tell(ctx, logging::Level::kWarn, message + " (" + found->second.String() + ")",
             row.DisplayName);
      } else {
        log_.Warn(ctx, message, {{"repository", row.DisplayName}, {"key", row.ArchiveKey}});
        Tell(ctx, logging::Level::kWarn, message, row.DisplayName);
      }
    }
    summary_.Listed = plan_.listed;
    summary_.InScope = static_cast<int>(plan_.items.size());
    summary_.Missing = static_cast<int>(plan_.missing.size());
    summary_.NewlyMissing = static_cast<int>(plan_.newly_missing.size());
    summary_.LeftOut = static_cast<int>(plan_.left_out.size());
    summary_.Problems = plan_.problems;
  }

  void ReportDamaged(const Context& ctx) {
    std::vector<std::string> damaged;
    for (const auto& item : plan_.items) {
      if (item.stat != "damaged") continue;
      Tell(ctx, logging::Level::kError,
           "Stored archive damaged: its content no longer has the recorded SHA-256 (" + item.key +
               ")",
           item.repo.FullName);
      damaged.push_back(item.repo.FullName);
    }
    if (!damaged.empty()) {
      summary_.Problems.push_back(
          fmt::format("stored archives damaged (content no longer had the recorded SHA-256): {}",
                      fmt::join(damaged, ", ")));
    }
  }

  Made MakeArchive(const Context& ctx, Item& item) const {
    Made made;
    made.item = &item;
    made.start = NowOf(engine_);
    const auto t0 = Clock::now();
    if (item.key_err) {
      made.err = item.key_err;
    } else if (auto clone_spec = engine_.Transport(ctx, item.repo); !clone_spec) {
      made.err = clone_spec.error();
    } else {
      auto archive = engine_.Archiver(ctx,
                                      {item.repo.FullName, item.repo.Name, clone_spec->URL,
                                       clone_spec->Config, clone_spec->Secrets},
                                      options_.Format, item.key);
      if (archive) {
        made.archive = std::move(*archive);
      } else {
        made.err = archive.error();
      }
    }
    made.duration = Clock::now() - t0;
    return made;
  }

  Status Pipeline(const Context& ctx) {
    std::vector<Item*> jobs;
    for (auto& item : plan_.items) {
      if (item.act == Action::kBackup) jobs.push_back(&item);
    }
    if (jobs.empty()) return Ok();
    log_.Info(ctx, "Backing up repositories",
              {{"count", jobs.size()},
               {"concurrency", options_.Concurrency},
               {"format", options_.Format}});
    Tell(ctx, logging::Level::kInfo, fmt::format("Backing up {} repositories", jobs.size()), "");

    // Archives are made on the workers and stored and recorded here, one at
    // a time: every write to the sink and the state comes from this thread.
    auto [worker_ctx, cancel] = WithCancelCause(ctx);
    Channel<Made> products;
    std::jthread makers([&, make_ctx = worker_ctx] {
      RunWorkers(jobs.size(), static_cast<size_t>(options_.Concurrency), [&](size_t i) {
        if (make_ctx.Done()) return;  // after a fatal error, nothing more is made
        products.Send(Background(), MakeArchive(make_ctx, *jobs[i]));
      });
      products.Close();
    });

    Error fatal;
    while (auto product = products.Receive()) {
      if (fatal || ctx.Err()) continue;  // dropped: its temporary directory goes with it
      if (auto handled = Handle(ctx, worker_ctx, *product); !handled) {
        fatal = handled.error();
        cancel(fatal);
      }
    }
    makers.join();
    if (fatal) {
      FailPending(ctx, fatal);
      return Fail(fatal);
    }
    if (Error ended = ctx.Err()) return Fail(ended);
    return Ok();
  }

  Status Handle(const Context& ctx, const Context& worker_ctx, Made& product) {
    Item& item = *product.item;
    if (product.err) {
      if (Is(product.err, archive::ErrEmpty)) {
        state::Repo row = RowOf(item);
        row.Status = state::kEmpty;
        row.PushedAt = item.repo.PushedAt;
        row.LastAttemptAt = product.start;
        row.LastError.clear();
        Finish(ctx, item, row, product.duration, "", 0, 0, {});
        log_.Info(ctx, "Repository is empty; nothing to archive",
                  {{"repository", item.repo.FullName}});
      } else if (!ctx.Err()) {
        FailRepo(ctx, item, product.start, product.duration, product.err);
      }
      return Ok();
    }
    archive::Archive archive = std::move(*product.archive);
    auto file = sink::FileReadStream::Open(archive.Path);
    if (!file) {
      FailRepo(ctx, item, product.start, product.duration, file.error());
      return Ok();
    }
    const auto upload_start = Clock::now();
    const Status put =
        engine_.Sink->Put(worker_ctx, item.key, **file, archive.Size, archive.SHA256);
    const nanoseconds upload = Clock::now() - upload_start;
    file->reset();
    const engine::Phases phases{archive.CloneDuration, archive.PackDuration, upload};
    if (!put) {
      if (Is(put.error(), sink::ErrTooLarge)) {
        state::Repo row = RowOf(item);
        row.Status = state::kTooLarge;
        row.PushedAt = item.repo.PushedAt;
        row.LastAttemptAt = product.start;
        row.LastError = put.error().Message();
        Finish(ctx, item, row, product.duration + upload, archive.HeadCommit, 0,
               archive.ClonedBytes, phases);
        log_.Warn(
            ctx,
            "Archive not stored: it is larger than the sink accepts; use BACKUP_SINK=local or BACKUP_SINK=s3 for this account",
            {{"repository", item.repo.FullName},
             {"size_bytes", archive.Size},
             {"error", put.error()}});
        return Ok();
      }
      if (!ctx.Err())
        return Fail(Errorf("store the archive of {}: {}", item.repo.FullName, put.error()));
      return Ok();
    }
    const nanoseconds total = product.duration + upload;
    log_.Info(
        ctx, "Archive stored",
        {{"repository", item.repo.FullName},
         {"key", item.key},
         {"size_bytes", archive.Size},
         {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
    puts_.push_back({&item, archive.SHA256, archive.Size, archive.HeadCommit, product.start, total,
                     phases, archive.ClonedBytes});
    if (static_cast<int>(puts_.size()) >= batch_) return Flush(worker_ctx);
    return Ok();
  }

  std::string CommitMessage() const {
    std::vector<std::string> parts;
    if (!puts_.empty())
      parts.push_back(fmt::format("store {} {}", puts_.size(), Plural(puts_.size())));
    if (!deletes_.empty())
      parts.push_back(fmt::format("remove {} {}", deletes_.size(), Plural(deletes_.size())));
    std::string message =
        fmt::format("backup: {} ({})\n", fmt::join(parts, ", "), Date(NowOf(engine_)));
    if (!puts_.empty()) {
      message += "\nStored:\n";
      for (const auto& put : puts_)
        message += fmt::format("- {} ({})\n", put.item->key, put.item->repo.FullName);
    }
    if (!deletes_.empty()) {
      message += "\nRemoved:\n";
      for (const auto& removal : deletes_)
        message += fmt::format("- {} ({})\n", removal.key, KindText(removal.kind));
    }
    return message;
  }

  Status Flush(const Context& ctx) {
    if (puts_.empty() && deletes_.empty()) return Ok();
    if (batched_ != nullptr) {
      if (auto committed = batched_->Commit(ctx, CommitMessage()); !committed) {
        return Fail(Errorf("commit and push the backup: {}", committed.error()));
      }
    }
    std::vector<Stored> recorded = std::move(puts_);
    std::vector<Removal> removals = std::move(deletes_);
    puts_.clear();
    deletes_.clear();
    const TimePoint now = NowOf(engine_);
    for (const auto& put : recorded) {
      state::Repo row = RowOf(*put.item);
      row.Status = state::kOK;
      row.PushedAt = put.item->repo.PushedAt;
      row.LastError.clear();
      row.ArchiveKey = put.item->key;
      row.ArchiveSHA256 = put.sha256;
      row.ArchiveSize = put.size;
      row.LastAttemptAt = put.start;
      row.LastBackedUpAt = now;
      Finish(ctx, *put.item, row, put.duration, put.head, put.size, put.cloned, put.phases);
    }
    for (const auto& removal : removals) RecordRemoval(ctx, removal);
    for (const auto& put : recorded) RemoveSuperseded(ctx, *put.item);
    if (options_.LegacyCleanup && !recorded.empty()) CheckLegacy(ctx);
    return Ok();
  }

  void FailPending(const Context& ctx, const Error& cause) {
    for (const auto& put : puts_) {
      FailRepo(ctx, *put.item, put.start, put.duration,
               Errorf("stored but not made durable: {}", cause));
    }
    puts_.clear();
    deletes_.clear();
  }

  // Whether a state row of another repository records key.
  bool RecordedByOther(const std::string& key, const std::string& name) const {
    for (const auto& [other, row] : rows_) {
      if (other != name && row.ArchiveKey == key) return true;
    }
    return false;
  }

  void RemoveSuperseded(const Context& ctx, const Item& item) {
    if (!item.has_prev) return;
    const std::string& old = item.prev.ArchiveKey;
    if (old.empty() || old == item.key || plan_.planned_keys.contains(old) ||
        RecordedByOther(old, item.name))
      return;
    if (auto deleted = engine_.Sink->Delete(ctx, old); !deleted) {
      log_.Warn(ctx, "Could not remove the superseded archive",
                {{"repository", item.repo.FullName}, {"key", old}, {"error", deleted.error()}});
      return;
    }
    deletes_.push_back({old, RemovalKind::kSuperseded, ""});
  }

  void CheckLegacy(const Context& ctx) {
    for (auto& group : plan_.legacy) {
      if (group.done) continue;
      auto legacy = engine_.Sink->Stat(ctx, group.key);
      if (!legacy) {
        if (Is(legacy.error(), sink::ErrNotFound)) {
          group.done = true;
        } else {
          log_.Warn(ctx, "Could not check a legacy archive",
                    {{"key", group.key}, {"error", legacy.error()}});
        }
        continue;
      }
      const bool replaced = std::all_of(
          group.keys.begin(), group.keys.end(),
          [&](const std::string& key) { return engine_.Sink->Stat(ctx, key).has_value(); });
      if (!replaced) continue;
      if (auto deleted = engine_.Sink->Delete(ctx, group.key); !deleted) {
        log_.Warn(ctx, "Could not remove a legacy archive",
                  {{"key", group.key}, {"error", deleted.error()}});
        continue;
      }
      group.done = true;
      deletes_.push_back({group.key, RemovalKind::kLegacy, ""});
    }
  }

  void Prune(const Context& ctx) {
    if (plan_.prune.empty()) return;
    if (!plan_.prune_refused.empty()) {
      std::vector<std::string> keys;
      for (const auto& p : plan_.prune) keys.push_back(p.row.ArchiveKey);
      log_.Error(ctx, "Pruning refused; no archive was deleted",
                 {{"reason", plan_.prune_refused}, {"keys", keys}});
      Tell(ctx, logging::Level::kError, "Pruning refused: " + plan_.prune_refused, "");
      return;
    }
    for (const auto& p : plan_.prune) {
      if (!p.del) {
        log_.Warn(
            ctx, "Archive not pruned",
            {{"repository", p.row.DisplayName}, {"key", p.row.ArchiveKey}, {"github", p.reason}});
        Tell(ctx, logging::Level::kWarn, "Archive not pruned (" + p.reason + ")",
             p.row.DisplayName);
        continue;
      }
      if (auto deleted = engine_.Sink->Delete(ctx, p.row.ArchiveKey); !deleted) {
        summary_.Problems.push_back(
            fmt::format("prune {}: {}", p.row.ArchiveKey, deleted.error().Message()));
        continue;
      }
      deletes_.push_back({p.row.ArchiveKey, RemovalKind::kPruned, p.row.FullName});
    }
  }

  void RecordRemoval(const Context& ctx, const Removal& removal) {
    switch (removal.kind) {
      case RemovalKind::kLegacy:
        ++summary_.LegacyRemoved;
        log_.Info(ctx, "Legacy archive removed; the owner-qualified archives replace it",
                  {{"key", removal.key}});
        return;
      case RemovalKind::kSuperseded:
        log_.Info(ctx, "Superseded archive removed", {{"key", removal.key}});
        return;
      case RemovalKind::kPruned:
        break;
    }
    ++summary_.Pruned;
    std::string since;
    if (auto it = rows_.find(removal.repo); it != rows_.end()) {
      state::Repo row = it->second;
      if (row.MissingSince) since = Date(*row.MissingSince);
      row.ArchiveKey.clear();
      row.ArchiveSHA256.clear();
      row.ArchiveSize = 0;
      SaveRow(ctx, row);
    }
    const std::string message = fmt::format(
        "Archive pruned: the repository has been missing since {} and GitHub answers 404 (BACKUP_PRUNE_DELETED=true)",
        since);
    log_.Warn(ctx, message, {{"repository", removal.repo}, {"key", removal.key}});
    Tell(ctx, logging::Level::kWarn, message + ": " + removal.key, removal.repo);
  }

  const Engine& engine_;
  const Options& options_;
  Plan& plan_;
  logging::Logger log_;
  sink::Batched* batched_ = nullptr;
  int batch_ = 1;
  std::map<std::string, state::Repo> rows_;
  std::map<std::string, RepoResult> archived_;
  std::vector<Stored> puts_;
  std::vector<Removal> deletes_;
  std::map<std::string, std::string> outcomes_;
  Summary summary_;
  int state_errors_ = 0;
};

}  // namespace

RunOutcome Engine::Run(const Context& ctx, Options options) const {
  if (options.Concurrency <= 0) options.Concurrency = settings::kDefaultConcurrency;
  if (options.Format.empty()) options.Format = settings::kBundle;
  if (options.PruneAfter <= nanoseconds(0)) options.PruneAfter = settings::kDefaultPruneAfter;
  std::ostringstream discarded;
  if (options.Out == nullptr) options.Out = &discarded;

  RunPhases phases;
  // The state is read while GitHub answers; a listing failure still comes
  // first, and nothing has been changed by then.
  auto t0 = Clock::now();
  auto loading = std::async(std::launch::async, [this, &ctx] {
    const auto start = Clock::now();
    auto rows = State->Load(ctx);
    return std::make_pair(std::move(rows), Clock::now() - start);
  });
  auto listed = Lister(ctx);
  phases.List = Clock::now() - t0;
  auto [rows, load_time] = loading.get();
  phases.LoadState = load_time;
  if (!listed)
    return {std::nullopt, Errorf("list repositories (nothing was changed): {}", listed.error())};
  if (!rows) return {std::nullopt, Errorf("load repository state: {}", rows.error())};
  t0 = Clock::now();
  auto plan = MakePlan(*this, ctx, std::move(*listed), std::move(*rows), options);
  phases.Plan = Clock::now() - t0;
  if (!plan) return {std::nullopt, plan.error()};

  if (options.DryRun) {
    plan->Print(*options.Out, options);
    Summary summary = plan->DryRunSummary();
    summary.Phases = phases;
    return {summary, {}};
  }
  const bool research =
      options.Research && options.Research->Probe && options.Research->SampleEvery > 0;
  if (research) {
    t0 = Clock::now();
    RunProbes(*this, ctx, *plan, *options.Research);
    phases.Probe = Clock::now() - t0;
  }
  t0 = Clock::now();
  RunRecord run(*this, options, *plan);
  const Status executed = run.Execute(ctx);
  phases.BackUp = Clock::now() - t0;
  Summary summary = run.BuildSummary();
  summary.Phases = phases;
  if (auto* recorder = dynamic_cast<ResearchRecorder*>(Telemetry.get());
      recorder && options.Research) {
    recorder->Research(ctx, Samples(*plan, run.Archived()));
  }
  if (!executed) return {summary, executed.error()};
  std::vector<std::string> problems = summary.Problems;
  if (summary.Failed > 0)
    problems.insert(problems.begin(), fmt::format("repositories failed: {}", summary.Failed));
  if (!problems.empty())
    return {summary, Errorf("{}: {}", ErrProblems, fmt::format("{}", fmt::join(problems, "; ")))};
  return {summary, {}};
}

}  // namespace stw::engine
