#include "services/stowline-worker/commands/run_command.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <iostream>

#include "platform/githubapi/githubapi.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/logging.h"
#include "platform/text/size.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/assets/fetcher.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/base_git.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/github_access.h"
#include "services/stowline-worker/commands/linked_run.h"
#include "services/stowline-worker/commands/links.h"
#include "services/stowline-worker/commands/open_sink.h"
#include "services/stowline-worker/commands/run_lock.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/commands/version.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/engine/kind.h"
#include "services/stowline-worker/kinds/all.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/monitoring/checkin.h"
#include "services/stowline-worker/monitoring/metrics_file.h"
#include "services/stowline-worker/state/state.h"

namespace stw::commands {
namespace {

using namespace std::chrono_literals;

struct RunParts {
  const config::Config& configuration;
  const GitHubAccess& access;
  const RunFlags& flags;
  const logging::Logger& log;
  std::ostream& out;
  std::chrono::steady_clock::time_point start;
};

void logFinished(const Context& ctx, const RunParts& p, const engine::Summary& s,
                 const engine::KindList& kinds) {
  p.log.Info(ctx, "Backup finished",
             {{"listed", s.Listed},
              {"in_scope", s.InScope},
              {"backed_up", s.BackedUp},
              {"unchanged", s.Unchanged},
              {"empty", s.Empty},
              {"too_large", s.TooLarge},
              {"failed", s.Failed},
              {"withheld", s.Withheld},
              {"deferred", s.Deferred},
              {"missing", s.Missing},
              {"newly_missing", s.NewlyMissing},
              {"left_out", s.LeftOut},
              {"pruned", s.Pruned},
              {"legacy_removed", s.LegacyRemoved},
              {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - p.start)
                                  .count()}});
  for (const auto& kind : kinds) {
    const auto counts = s.Kinds.find(kind->Id());
    const engine::CompanionCounts none;
    const engine::CompanionCounts& of = counts != s.Kinds.end() ? counts->second : none;
    if (kind->On() || of.Any()) kind->LogFinished(ctx, p.log, of);
  }
}

// What a run leaves for its metrics: whether it ran (a linked run may find
// nothing to do), and its summary when it got one.
struct Ran {
  bool ran = true;
  std::optional<engine::Summary> summary;
};

// The run from the opened state to the summary; linked is null in a dry
// run and on an unlinked machine.
Error runEngine(const Context& ctx, const RunParts& p, const std::shared_ptr<state::Store>& store,
                LinkedRun* linked, Ran& ran) {
  const config::Config& configuration = p.configuration;
  const RunFlags& flags = p.flags;
  const logging::Logger& log = p.log;
  if (!flags.dryRun && flags.scheduled && !linked) {
    log.Warn(
        ctx,
        "--scheduled needs DATABASE_URL or a link to find the last completed run; running now");
  }
  if (linked) {
    auto started = linked->Start(configuration);
    if (!started) return started.error();
    if (!*started) {
      ran.ran = false;
      return Error();
    }
  }
  // From here on a linked run that cannot be set up fails its requests.
  const auto setupFailed = [linked](const Error& err) {
    return linked ? linked->SetupFailed(err) : err;
  };

  const gitexec::Runner git = BaseGit();
  auto maker = std::make_shared<archive::Maker>(archive::Maker{
      git, kGitRetry, configuration.WorkDir, configuration.CacheDir, configuration.PullRefs,
      configuration.LFS, configuration.LFS ? http::NewClient() : nullptr});
  if (!flags.dryRun) {
    auto [removed, err] = maker->RemoveStale(settings::kLeftoverAge);
    if (err) {
      log.Warn(ctx, "Could not remove old temporary directories",
               {{"dir", configuration.WorkDir}, {"error", err}});
    } else if (removed > 0) {
      log.Info(ctx, "Removed temporary directories of interrupted runs",
               {{"dir", configuration.WorkDir}, {"count", removed}});
    }
  }
  auto sink_runner = p.access.SinkRunner(ctx, configuration, flags.dryRun, log, git);
  if (!sink_runner) return setupFailed(sink_runner.error());
  auto sink = OpenSink(ctx, configuration, flags.dryRun, kGitRetry, log, *sink_runner);
  if (!sink) return setupFailed(sink.error());
  Guard guard{true, ""};
  if (configuration.Sink == settings::SinkKind::kGit)
    guard = DestinationGuard(ctx, configuration, p.access.LookupTokens(ctx, configuration), log);

  // Every REST client of the run shares each token's bounds.
  const auto pace = std::make_shared<githubapi::Pacer>(
      githubapi::PaceLimits{configuration.MaxRequestsInFlight, configuration.MaxRequestsPerMinute});
  auto lister = std::make_shared<discovery::Lister>(p.access.Lister(configuration, log));
  lister->Pace = pace;
  const discovery::Transport transport{configuration.Transport, configuration.SSHHost};
  engine::Engine engine;
  engine.Lister = [lister](const Context& c) { return lister->List(c); };
  engine.Lookup = [lister](const Context& c, std::string_view name) {
    return lister->Lookup(c, name);
  };
  if (configuration.Starred) {
    engine.Starred = [lister](const Context& c, std::string_view name) {
      return lister->Starred(c, name);
    };
  }
  if (configuration.Gists) {
    engine.GistPresent = [lister](const Context& c, std::string_view id, bool starred) {
      return lister->GistPresent(c, id, starred);
    };
  }
  engine.Transport = [transport](const Context& c, const discovery::Repo& repo) {
    return transport.CloneAddress(c, repo);
  };
  engine.Archiver = [maker](const Context& c, const archive::Source& source,
                            std::string_view format, std::string_view key,
                            const archive::Refs* base) {
    return maker->Make(c, source, format, key, base);
  };
  engine.PullRefs = [maker](const Context& c, const archive::Source& source) {
    return maker->ProbePullRefs(c, source);
  };
  engine.ForgetMirror = [maker](std::string_view key) { return maker->ForgetMirror(key); };
  kinds::Settings kinds{
      .Wikis = configuration.Wikis,
      .ListRefs = [maker](const Context& c,
                          const archive::Source& source) { return maker->Probe(c, source); },
      .Metadata = configuration.Metadata,
      .ReleaseAssets = configuration.ReleaseAssets,
      .AssetMaxSize = configuration.AssetMaxSize,
      .LFS = configuration.LFS};
  if (configuration.Metadata.Any() || configuration.ReleaseAssets) {
    // One client for every repository: a rate-limit pause holds for all.
    auto api = githubapi::Client::New({.BaseURL = configuration.APIURL, .Pace = pace});
    if (!api) return setupFailed(api.error());
    if (configuration.Metadata.Any()) {
      kinds.ReadMetadata = [client = *api](const Context& c, const metadata::Job& job) {
        return metadata::Fetch(c, *client, job);
      };
    }
    if (configuration.ReleaseAssets) {
      // Downloads from the storage host: each is bounded by its own time-out.
      auto storage = http::NewClient({.timeout = std::chrono::milliseconds(0),
                                      .connect_timeout = settings::kAssetConnectTimeout,
                                      .response_header_timeout = settings::kAssetResponseTimeout});
      kinds.ReadAssets = [client = *api, storage, maker](const Context& c, assets::Job job) {
        job.NewDir = [maker] { return maker->NewWorkDir("stw-assets-"); };
        return assets::Fetch(c, *client, *storage, job);
      };
    }
  }
  engine.Kinds = kinds::All(std::move(kinds));
  engine.Sink = *sink;
  engine.State = store;
  engine.Log = log;

  engine::Options options;
  options.Format = configuration.Format;
  options.Concurrency = configuration.Concurrency;
  options.PruneDeleted = configuration.PruneDeleted;
  options.PruneAfter = configuration.PruneAfter;
  options.MaxDeletions = configuration.MaxDeletions;
  options.VerifyContent = configuration.VerifyContent;
  options.AllowPrivate = guard.allow_private;
  options.WithheldReason = guard.reason;
  options.LegacyCleanup = configuration.Sink == settings::SinkKind::kGit;
  options.DryRun = flags.dryRun;
  options.Out = &p.out;
  options.Only = flags.only.Values();
  options.Limit = static_cast<int>(flags.limit);
  options.Force = flags.force;
  options.Exclude = configuration.Exclude;
  options.SkipForks = configuration.SkipForks;
  options.SkipArchived = configuration.SkipArchived;
  options.Keep = configuration.Keep;
  options.PullRefs = configuration.PullRefs;
  options.EncryptTo = configuration.EncryptTo;
  options.StarredMaxSize = configuration.StarredMaxSize;
  if (linked) linked->Apply(engine, options, maker);

  const engine::RunOutcome outcome = engine.Run(linked ? linked->RunContext() : ctx, options);
  if (flags.dryRun) {
    if (!outcome.Err && !configuration.CacheDir.empty()) {
      const auto [count, bytes] = maker->MirrorSize();
      fmt::print(p.out,
                 "Mirrors kept in {}: {} ({}): local copies each run fetches changes into, so "
                 "that a change is stored as an increment of the archive before; no backup, "
                 "and one removed is cloned again.\n",
                 configuration.CacheDir, count, text::FormatSize(bytes));
    }
    return outcome.Err;
  }
  Error err = outcome.Err;
  if (linked) err = linked->Finish(outcome, dynamic_cast<const sink::Git*>(sink->get()));
  if (outcome.Summary) logFinished(ctx, p, *outcome.Summary, engine.Kinds);
  ran.summary = outcome.Summary;
  return err;
}

// Leaves the run's metrics where the node exporter reads them; a failure to
// is logged and changes nothing else.
void writeMetrics(const Context& ctx, const logging::Logger& log, const std::string& path,
                  std::string sink, std::chrono::steady_clock::time_point start, const Ran& ran,
                  const Error& err) {
  if (path.empty() || !ran.ran) return;
  const monitoring::RunMetrics metrics{std::chrono::system_clock::now(),
                                       std::chrono::steady_clock::now() - start,
                                       cli::ExitCode(err),
                                       ran.summary ? &*ran.summary : nullptr,
                                       ShortVersion(),
                                       std::move(sink)};
  if (Status written = monitoring::WriteMetricsFile(path, metrics); !written) {
    log.Error(ctx, "Could not write the metrics file",
              {{"path", path}, {"error", written.error()}});
  }
}

void endCheckIn(const Context& ctx, const monitoring::CheckIns& checkins, const Ran& ran,
                const Error& err) {
  const int code = cli::ExitCode(err);
  checkins.Ended(ctx, code,
                 monitoring::EndCheckInText(code, ran.summary ? &*ran.summary : nullptr, err));
}

// What the run tells its monitoring once it ends.
void reportEnd(const Context& ctx, const RunParts& p, const monitoring::CheckIns* checkins,
               const Ran& ran, const Error& err) {
  writeMetrics(ctx, p.log, p.configuration.MetricsFile,
               std::string(settings::SinkName(p.configuration.Sink)), p.start, ran, err);
  if (checkins) endCheckIn(ctx, *checkins, ran, err);
}

// A run that stopped on its settings before it began still reports that it
// failed, through the settings of its monitoring where those are valid.
void reportStopped(const Context& ctx, const logging::Logger& log,
                   const config::Monitoring& monitoring,
                   std::chrono::steady_clock::time_point start, const Error& err) {
  const Ran ran;
  writeMetrics(ctx, log, monitoring.MetricsFile, "", start, ran, err);
  if (!monitoring.NotifyURL.empty()) {
    endCheckIn(
        ctx, monitoring::CheckIns(monitoring.NotifyURL, http::NewClient({.min_tls12 = true}), log),
        ran, err);
  }
}

Status Backup(const Context& ctx, const RunParts& p, const std::optional<AgentLink>& link) {
  // A dry run writes nothing, tells no one and needs no lock; the lock is
  // held until the run returns.
  if (p.flags.dryRun) {
    Ran ran;
    STW_ASSIGN_OR_RETURN(std::shared_ptr<state::Store> store,
                         state::SQLite::OpenSQLite(ctx, p.configuration.DBPath, true));
    if (Error err = runEngine(ctx, p, store, nullptr, ran)) return Fail(err);
    return Ok();
  }
  STW_ASSIGN_OR_RETURN(const std::optional<files::FileLock> run_lock,
                       LockRun(ctx, p.configuration.DBPath, p.log));
  if (!run_lock) return Ok();
  std::unique_ptr<LinkedRun> linked;
  if (link) {
    STW_ASSIGN_OR_RETURN(linked,
                         LinkedRun::Open(ctx, *link, p.configuration, p.flags, p.start, p.log));
    if (!linked) return Ok();  // no backup request is pending
  }
  if (!p.configuration.EncryptTo.empty() && !p.configuration.CacheDir.empty()) {
    // Encryption covers what is stored in the sink, not this machine's cache.
    p.log.Warn(
        ctx,
        "Kept mirrors are not encrypted: the cache holds the plain history of every repository backed up, and its Git LFS objects",
        {{"dir", p.configuration.CacheDir},
         {"remedy",
          "keep BACKUP_CACHE_DIR on an encrypted file system, or set BACKUP_CACHE=false and delete the directory"}});
  }
  std::optional<monitoring::CheckIns> checkins;
  if (!p.configuration.NotifyURL.empty()) {
    checkins.emplace(p.configuration.NotifyURL, http::NewClient({.min_tls12 = true}), p.log);
    checkins->Started(ctx);
  }
  const monitoring::CheckIns* told = checkins ? &*checkins : nullptr;
  Ran ran;
  auto opened = state::SQLite::OpenSQLite(ctx, p.configuration.DBPath, false);
  if (!opened) {
    reportEnd(ctx, p, told, ran, opened.error());
    return Fail(opened.error());
  }
  const std::shared_ptr<state::Store> store = std::move(*opened);
  Error err = runEngine(ctx, p, store, linked.get(), ran);
  // The reports are delivered and the lease released before the state closes.
  if (linked) err = linked->End(err);
  reportEnd(ctx, p, told, ran, err);
  if (err) return Fail(err);
  return Ok();
}

}  // namespace

Status RunCommand(const Context& ctx, const Streams& streams, const Args& args) {
  RunFlags flags;
  auto set = RunFlagSet(&streams.err, streams.out, flags);
  STW_TRY(Parse(*set, args));
  if (flags.limit < 0) return Fail(Errorf("{}: --limit must not be negative", cli::ErrUsage));
  if (flags.pendingOnly) {
    if (!flags.only.Values().empty() || flags.limit > 0) {
      return Fail(Errorf(
          "{}: --pending-only backs up every requested repository; it cannot be combined with --only or --limit",
          cli::ErrUsage));
    }
    if (flags.dryRun) {
      return Fail(Errorf(
          "{}: --pending-only cannot be combined with --dry-run (a dry run claims no request, so there is nothing to narrow it to)",
          cli::ErrUsage));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  STW_ASSIGN_OR_RETURN(const std::vector<std::string> files, LoadEnv());
  auto loaded = config::Load();
  if (!loaded) {
    // A dry run tells no one.
    if (auto monitoring = config::LoadMonitoring(); monitoring && !flags.dryRun) {
      reportStopped(ctx, logging::Setup(cli::kProgramName, "info", &streams.err), *monitoring,
                    start, loaded.error());
    }
    return Fail(loaded.error());
  }
  config::Config& configuration = *loaded;
  const logging::Logger log =
      logging::Setup(cli::kProgramName, configuration.LogLevel, &streams.err);
  if (!files.empty()) log.Info(ctx, "Loaded environment files", {{"files", files}});
  const auto stopped = [&](const Error& err) {
    if (!flags.dryRun)
      reportStopped(ctx, log, {configuration.MetricsFile, configuration.NotifyURL}, start, err);
    return Fail(err);
  };
  auto link = findLink(configuration, log);
  if (!link) return stopped(link.error());
  if (flags.pendingOnly && !*link) {
    // Backup requests come from a control plane; an unlinked machine has none.
    log.Info(ctx, "No backup request is pending: this machine is not linked to a control plane");
    return Ok();
  }
  auto access = GitHubAccess::New(configuration, log);
  if (!access) return stopped(access.error());
  return Backup(ctx, RunParts{configuration, *access, flags, log, streams.out, start}, *link);
}

}  // namespace stw::commands
