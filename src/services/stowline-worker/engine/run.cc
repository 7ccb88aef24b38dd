// The run pipeline: records the planned outcomes, makes archives on a pool of
// workers, stores and records them from a single consumer, prunes, removes
// superseded and legacy archives, and last what no row reaches.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/channel/channel.h"
#include "platform/crypto/crypto.h"
#include "platform/githubapi/requests_made.h"
#include "platform/text/strings.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/engine/collector.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/engine/making.h"
#include "services/stowline-worker/engine/plan.h"
#include "services/stowline-worker/engine/research.h"
#include "services/stowline-worker/engine/run_parts.h"
#include "services/stowline-worker/settings/defaults.h"

namespace stw::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A backup run after planning: archives made on the workers, stored and
// recorded on this thread, then removals and the last commits.
class RunRecord {
 public:
  RunRecord(const Engine& engine, const Options& options, Plan& plan)
      : engine_(engine),
        options_(options),
        plan_(plan),
        log_(LoggerOf(engine)),
        recipients_(RecipientsText(options.EncryptTo)),
        batch_(engine),
        recorder_(engine, options, std::move(plan.rows), batch_),
        remover_(engine, plan, recorder_, batch_),
        keeper_(engine, options, recorder_, remover_),
        stowage_{engine, options, recorder_, batch_, remover_, log_, plan} {
    plan.rows.clear();
    for (const auto& kind : engine.Kinds) {
      if (kind->On()) runs_.emplace_back(kind.get(), kind->Begin(engine, options, plan));
    }
  }

  Status Execute(const Context& ctx) {
    recorder_.RecordAll(ctx);
    recorder_.RecordPlanned(ctx, plan_);
    recorder_.ReportDamaged(ctx, plan_);
    if (options_.LegacyCleanup) remover_.Legacy(ctx);
    STW_TRY(Pipeline(ctx));
    remover_.Prune(ctx);
    STW_TRY(FlushUntilSettled(ctx));
    // Once every row is recorded, each kind removes what none names any more.
    if (!ctx.Err()) {
      for (auto& [kind, run] : runs_) STW_TRY(run->Settle(ctx, stowage_));
      STW_TRY(FlushUntilSettled(ctx));
    }
    // A run that failed or was stopped removes no generation, and nothing
    // that no row reaches.
    if (!recorder_.Clean() || ctx.Err()) return Ok();
    if (keeper_.On()) {
      keeper_.Retain(ctx);
      STW_TRY(FlushUntilSettled(ctx));
      if (!recorder_.Clean() || ctx.Err()) return Ok();
    }
    Collect(ctx, engine_, recorder_, batch_);
    return FlushUntilSettled(ctx);
  }

  Summary TakeSummary() { return recorder_.TakeSummary(plan_); }
  const std::map<std::string, RepoResult>& Archived() const { return recorder_.Archived(); }

 private:
  Status Pipeline(const Context& ctx) {
    std::vector<Item*> jobs;
    for (auto& item : plan_.items) {
      if (item.act == Action::kBackup) jobs.push_back(&item);
    }
    const size_t repositories = jobs.size();
    for (auto& companion : plan_.companions) {
      if (companion.act == Action::kBackup && companion.kind->Planned() != Way::kWithRepository)
        jobs.push_back(&companion);
    }
    if (jobs.empty()) return Ok();
    if (repositories > 0) {
      log_.Info(ctx, "Backing up repositories",
                {{"count", repositories},
                 {"concurrency", options_.Concurrency},
                 {"format", options_.Format}});
      Tell(engine_, ctx, logging::Level::kInfo,
           fmt::format("Backing up {} repositories", repositories), "");
    }
    for (const auto& [kind, run] : runs_) {
      const auto count = static_cast<size_t>(std::count_if(
          jobs.begin(), jobs.end(), [kind](const Item* job) { return job->kind == kind; }));
      if (count > 0) kind->LogStart(ctx, log_, count, options_);
    }

    // Archives are made on the workers and stored and recorded here, one at
    // a time: every write to the sink and the state comes from this thread.
    auto [worker_ctx, cancel] = WithCancelCause(ctx);
    Channel<Made> products;
    std::jthread makers([&, make_ctx = worker_ctx] {
      RunWorkers(jobs.size(), static_cast<size_t>(options_.Concurrency), [&](size_t i) {
        if (make_ctx.Done()) return;  // after a fatal error, nothing more is made
        products.Send(Background(),
                      MakeProduct(engine_, options_, recipients_, runs_, make_ctx, *jobs[i]));
      });
      products.Close();
    });

    Error fatal;
    for (;;) {
      std::optional<Made> product = products.Receive();
      if (!product) break;
      if (fatal || ctx.Err()) continue;  // dropped: its temporary directory goes with it
      Status handled = Handle(ctx, worker_ctx, *product);
      if (handled && batch_.Due(products.Waiting())) handled = Flush(worker_ctx);
      if (!handled) {
        fatal = handled.error();
        cancel(fatal);
      }
    }
    makers.join();
    // What a sink that does not batch stored is durable already: it is
    // recorded however the pipeline ended.
    if (batch_.PutsDurable()) STW_TRY(Flush(ctx));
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
      // A reading that failed still made its requests.
      if (const int64_t requests = githubapi::RequestsMadeBy(product.err);
          requests > 0 && item.kind != nullptr)
        recorder_.Counts(*item.kind).Requests += requests;
      if (Is(product.err, archive::ErrEmpty)) {
        state::Repo row = recorder_.RowOf(item);
        row.Status = state::kEmpty;
        row.PushedAt = item.repo.PushedAt;
        row.LastAttemptAt = product.start;
        row.LastError.clear();
        recorder_.Finish(ctx, item, row, product.duration, "", 0, 0, {});
        log_.Info(ctx, WordsOf(item.kind).empty, {{"repository", item.repo.FullName}});
      } else if (!ctx.Err()) {
        recorder_.Fail(ctx, item, product.start, product.duration, product.err);
      }
      return Ok();
    }
    if (product.stow)
      return product.stow(ctx, worker_ctx, stowage_, {&item, product.start, product.duration});
    if (!product.archive) {  // a maker's product holds an archive or an error
      recorder_.Fail(ctx, item, product.start, product.duration, Errorf("no archive was made"));
      return Ok();
    }
    archive::Archive archive = std::move(*product.archive);
    if (!archive.MirrorRenewed.empty()) {
      log_.Warn(ctx, "Mirror cloned afresh",
                {{"repository", item.repo.FullName}, {"reason", archive.MirrorRenewed}});
    }
    if (item.recheck && item.code == Code::kForced && SameContent(item, archive, recipients_)) {
      KeepStored(ctx, item, archive, product);
      return WithArchive(ctx, worker_ctx, item, archive, product);
    }
    // Where it goes: nowhere when only refs changed (the chain records them).
    ChainStep step{archive.NothingNew  ? std::string()
                   : archive.Increment ? NextIncrementKey(item)
                                       : item.key,
                   archive.SHA256,
                   archive.Size,
                   std::move(archive.Refs),
                   archive.Increment,
                   DoubtsStored(item.code) && !item.checksum_lost};
    const auto upload_start = Clock::now();
    Status put = Ok();
    if (!step.key.empty()) {
      auto file = sink::FileReadStream::Open(archive.Path);
      if (!file) {
        recorder_.Fail(ctx, item, product.start, product.duration, file.error());
        return Ok();
      }
      put = engine_.Sink->Put(worker_ctx, step.key, **file, archive.Size, archive.SHA256);
    }
    const nanoseconds upload = Clock::now() - upload_start;
    const engine::Phases phases{archive.CloneDuration, archive.PackDuration, upload};
    if (!put) {
      if (Is(put.error(), sink::ErrTooLarge)) {
        state::Repo row = recorder_.RowOf(item);
        row.Status = state::kTooLarge;
        row.PushedAt = item.repo.PushedAt;
        row.LastAttemptAt = product.start;
        row.LastError = put.error().Message();
        recorder_.Finish(ctx, item, row, product.duration + upload, archive.HeadCommit, 0,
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
    // From a kept mirror, what its update fetched is the cost of the change.
    const std::string_view stored = archive.NothingNew  ? "Refs changed; the chain records them"
                                    : archive.Increment ? "Increment stored"
                                                        : "Archive stored";
    (archive.FromMirror ? log_.With({{"fetched_bytes", archive.ClonedBytes}}) : log_)
        .Info(ctx, stored,
              {{"repository", item.repo.FullName},
               {"key", step.key},
               {"size_bytes", archive.Size},
               {"duration_ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(total).count()}});
    batch_.Add(Stored{&item, std::move(step), archive.HeadCommit, product.start, total, phases,
                      archive.ClonedBytes, std::move(archive.PullRefs)});
    return WithArchive(ctx, worker_ctx, item, archive, product);
  }

  // What a kind made with the repository's archive keeps of it.
  Status WithArchive(const Context& ctx, const Context& worker_ctx, const Item& repository,
                     const archive::Archive& archive, const Made& product) {
    if (!repository.with_archive) return Ok();
    Item& item = plan_.companions[*repository.with_archive];
    return RunOf(runs_, *item.kind).WithArchive(ctx, worker_ctx, stowage_, item, archive, product);
  }

  // A forced archive over unchanged content whose stored one passed its
  // check: the stored one stays, and with it every generation before.
  void KeepStored(const Context& ctx, const Item& item, const archive::Archive& archive,
                  const Made& product) {
    state::Repo row = recorder_.RowOf(item);
    row.Status = state::kOK;
    row.LastError.clear();
    row.LastAttemptAt = product.start;
    log_.Info(ctx,
              "Archive made again and checked; its content is unchanged and the stored one "
              "intact, so it is kept",
              {{"repository", item.repo.FullName}, {"key", item.key}});
    recorder_.Finish(ctx, item, row, product.duration, archive.HeadCommit, archive.Size,
                     archive.ClonedBytes,
                     {archive.CloneDuration, archive.PackDuration, nanoseconds(0)});
  }

  // Makes the batch durable and records it, its rows in one commit of the
  // state. Then the archives the new ones make obsolete, supersede or
  // replace are removed, which are changes of their own; never while the
  // state may still name them.
  Status Flush(const Context& ctx) {
    if (batch_.Empty()) return Ok();
    const TimePoint now = NowOf(engine_);
    const std::vector<Stored>& puts = batch_.Puts();
    std::vector<std::vector<std::string>> obsolete(puts.size());
    std::vector<std::optional<state::Repo>> rows(puts.size());
    for (size_t i = 0; i < puts.size(); ++i) {
      const Stored& put = puts[i];
      state::Repo row = recorder_.RowOf(*put.item);
      row.Status = state::kOK;
      row.PushedAt = put.item->repo.PushedAt;
      row.LastError = put.item->refused;  // a reading stored without what GitHub refused
      if (!put.item->stopped.empty()) {   // and stored with only what it read
        row.Status = state::kFailed;
        row.LastError = put.item->stopped;
      }
      ExtendChain(row, put.archive, PreviousKeyOf(put.item->key), obsolete[i]);
      obsolete[i].insert(obsolete[i].end(), put.unneeded.begin(), put.unneeded.end());
      if (!put.archive.increment) {  // the row names the chain's full bundle
        row.ArchiveKey = put.item->key;
        row.ArchiveSHA256 = put.archive.sha256;
        row.ArchiveSize = put.archive.size;
      }
      // What a restore makes HEAD: a bundle records HEAD only as a commit.
      const bool repository = put.item->kind == nullptr;
      row.DefaultBranch = repository ? put.item->repo.DefaultBranch : std::string();
      // The heads it carries were listed when it was made.
      row.PullRefs = repository && !put.pull_refs.empty()
                         ? state::PullRefs{put.pull_refs, put.start}
                         : state::PullRefs{};
      row.EncryptedTo = recipients_;
      row.LastAttemptAt = put.start;
      row.LastBackedUpAt = now;
      if (keeper_.On()) {
        if (Status kept = keeper_.Keep(ctx, row, now); !kept) {
          recorder_.Fail(ctx, *put.item, put.start, put.duration,
                         Errorf("keep the archive as a generation: {}", kept.error()));
          continue;
        }
      }
      Keeper::Spare(row, obsolete[i]);
      row = recorder_.Finished(*put.item, std::move(row));
      // Its record goes in the same batch as the archive, so that the sink
      // alone restores what the state is about to record (a change of refs
      // alone stores nothing else).
      STW_TRY(recorder_.Record(ctx, row));
      rows[i] = std::move(row);
    }
    STW_ASSIGN_OR_RETURN(Batch::Durable durable, batch_.Commit(ctx));
    std::vector<bool> recorded(durable.puts.size());
    recorder_.BeginGroup();
    for (size_t i = 0; i < durable.puts.size(); ++i) {
      const Stored& put = durable.puts[i];
      if (!rows[i]) continue;
      recorded[i] = recorder_.Finish(ctx, *put.item, std::move(*rows[i]), put.duration, put.head,
                                     put.archive.size, put.cloned, put.phases);
    }
    for (const auto& removal : durable.removals) recorder_.RecordRemoval(ctx, removal);
    const bool committed = recorder_.EndGroup(ctx);
    for (size_t i = 0; i < durable.puts.size(); ++i) {
      if (!committed || !recorded[i]) continue;  // the state still names the old archives
      remover_.Unneeded(ctx, durable.puts[i].item->repo.FullName, obsolete[i]);
      remover_.Superseded(ctx, *durable.puts[i].item);
    }
    if (options_.LegacyCleanup && !durable.puts.empty()) remover_.Legacy(ctx);
    return Ok();
  }

  // The last flushes. Recording a batch removes the archives its puts
  // supersede or replace, and those removals are a batch of their own; the
  // rounds are bounded so that nothing can keep a run going.
  Status FlushUntilSettled(const Context& ctx) {
    constexpr int kRounds = 3;
    for (int i = 0; i < kRounds; ++i) {
      if (auto flushed = Flush(ctx); !flushed) {
        FailPending(ctx, flushed.error());
        return flushed;
      }
    }
    return Ok();
  }

  // Where the sink keeps the previous generation of key; empty when it
  // keeps none.
  std::string PreviousKeyOf(const std::string& key) const {
    const auto* generations = sink::CapabilityOf<sink::Generations>(*engine_.Sink);
    return generations != nullptr ? generations->PreviousKey(key) : std::string();
  }

  void FailPending(const Context& ctx, const Error& cause) {
    for (const auto& put : batch_.Drop()) {
      recorder_.Fail(ctx, *put.item, put.start, put.duration,
                     Errorf("stored but not made durable: {}", cause));
    }
  }

  const Engine& engine_;
  const Options& options_;
  Plan& plan_;
  logging::Logger log_;
  const std::string recipients_;  // what the state records of the recipients
  Batch batch_;
  Recorder recorder_;
  Remover remover_;
  Keeper keeper_;
  Stowage stowage_;
  // The run's part of every kind that is on, in the kinds' order.
  KindRuns runs_;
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
    plan->Print(*options.Out, options, Kinds);
    Summary summary = plan->DryRunSummary(Kinds);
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
  Summary summary = run.TakeSummary();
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
