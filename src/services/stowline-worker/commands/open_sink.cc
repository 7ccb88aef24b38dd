/*
 * Opens the backup destination that the configuration selects and decides whether a git
 * destination may receive private repositories. OpenSink builds one of three sinks and returns it
 * behind the common Sink type, tidying a local directory first when writing is allowed.
 * DestinationGuard is a separate check that asks for the destination's visibility and answers with
 * a verdict and, for a refusal, its reason.
 */
#include "services/stowline-worker/commands/open_sink.h"

#include <utility>

#include "platform/url/url.h"
#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/sink/git.h"
#include "services/stowline-worker/sink/local.h"
#include "services/stowline-worker/sink/s3.h"

namespace stw::commands {
namespace {

using namespace std::chrono_literals;

// Upkeep reports two independent results, and one may fail while the other succeeds. Both are only
// logged, so a directory that could not be tidied does not keep OpenSink from returning the sink.
// A count of zero is not logged.
void RepairLocal(const Context& ctx, sink::Local& local, const logging::Logger& log) {
  const sink::Local::Upkept upkept = local.Upkeep(ctx, settings::kLeftoverAge);
  if (const auto& removed = upkept.removed; !removed) {
    log.Warn(ctx, "Could not remove old temporary files",
             {{"dir", local.Dir()}, {"error", removed.error()}});
  } else if (*removed > 0) {
    log.Info(ctx, "Removed temporary files of interrupted runs",
             {{"dir", local.Dir()}, {"count", *removed}});
  }
  if (const auto& restored = upkept.restored; !restored) {
    log.Warn(ctx, "Could not restore the checksums of previous generations",
             {{"dir", local.Dir()}, {"error", restored.error()}});
  } else if (*restored > 0) {
    log.Info(
        ctx,
        "Restored the checksums of previous generations that an interrupted run left without one",
        {{"dir", local.Dir()}, {"count", *restored}});
  }
}

}  // namespace

Result<std::shared_ptr<sink::Sink>> OpenSink(const Context& ctx,
                                             const config::Config& configuration, bool read_only,
                                             const gitexec::RetryPolicy& retry,
                                             const logging::Logger& log,
                                             const gitexec::Runner& runner) {
  // Each case returns, either a sink or the error from opening it. A new SinkKind needs a case
  // here, because reaching std::unreachable is undefined behaviour.
  switch (configuration.Sink) {
    case settings::SinkKind::kGit: {
      sink::GitOptions options;
      options.Dir = configuration.ReposDir;
      options.Remote = configuration.RepoPath;
      options.Branch = configuration.Branch;
      options.AuthorName = configuration.AuthorName;
      options.AuthorEmail = configuration.AuthorEmail;
      options.BatchSize = configuration.PushBatch;
      options.Git = runner;
      options.Retry = retry;
      // The git sink is told about read-only use through its options, whereas the local case below
      // acts on it directly.
      options.ReadOnly = read_only;
      options.Log = log;
      STW_ASSIGN_OR_RETURN(auto git, sink::Git::OpenGit(ctx, std::move(options)));
      return std::shared_ptr<sink::Sink>(std::move(git));
    }
    case settings::SinkKind::kLocal: {
      STW_ASSIGN_OR_RETURN(auto local, sink::Local::NewLocal(configuration.LocalDir));
      // Upkeep removes old files and restores checksums, which would change the directory, so a
      // read-only run skips it.
      if (!read_only) RepairLocal(ctx, *local, log);
      return std::shared_ptr<sink::Sink>(std::move(local));
    }
    case settings::SinkKind::kS3: {
      const config::S3& s3 = configuration.S3;
      STW_ASSIGN_OR_RETURN(auto store,
                           sink::S3::NewS3(ctx, {.Endpoint = s3.Endpoint,
                                                 .UseSSL = s3.UseSSL,
                                                 .Bucket = s3.Bucket,
                                                 .Prefix = s3.Prefix,
                                                 .Region = s3.Region,
                                                 .AccessKeyID = s3.AccessKeyID,
                                                 .SecretAccessKey = s3.SecretAccessKey,
                                                 .UploadTimeout = settings::kS3TransferTimeout,
                                                 .DownloadTimeout = settings::kS3TransferTimeout,
                                                 .RequestTimeout = settings::kS3RequestTimeout,
                                                 .Log = log}));
      return std::shared_ptr<sink::Sink>(std::move(store));
    }
  }
  std::unreachable();
}

// Private repositories are allowed in two cases: the destination is found to be private, or its
// visibility is unknown and the operator has set BACKUP_DESTINATION_PRIVATE. In all other cases
// the answer is a refusal with a reason, which is also logged.
Guard DestinationGuard(const Context& ctx, const config::Config& configuration,
                       const std::vector<std::string>& tokens, const logging::Logger& log) {
  auto visibility = discovery::DestinationVisibility(ctx, configuration.APIURL, nullptr,
                                                     configuration.RepoPath, tokens);
  if (visibility && *visibility == discovery::Visibility::kPrivate) return {true, ""};
  // A lookup that failed has no visibility to name, so it is worded as unknown. The error itself
  // is added to the log further down.
  const std::string word(
      discovery::String(visibility ? *visibility : discovery::Visibility::kUnknown));
  // A failed lookup and an answer of unknown count the same. If the lookup fails and the setting
  // is true, the result is {true, ""}; with the setting false, it is a refusal.
  const bool unknown = !visibility || *visibility == discovery::Visibility::kUnknown;
  if (unknown && configuration.DestinationPrivate) {
    // The operator vouches for a destination GitHub cannot see, such as
    // their own git server.
    log.Info(
        ctx,
        "The git destination's visibility is unknown; private repositories are allowed because BACKUP_DESTINATION_PRIVATE=true",
        {{"destination", url::RedactText(configuration.RepoPath)}});
    return {true, ""};
  }
  Guard guard{false, "the git destination is " + word + ", not confirmed private"};
  std::vector<logging::Attr> attrs = {{"destination_visibility", word}};
  if (!visibility) attrs.emplace_back("error", visibility.error());
  // A destination GitHub reports public stays refused whatever the setting says.
  if (configuration.DestinationPrivate)
    attrs.emplace_back("ignored", "BACKUP_DESTINATION_PRIVATE=true");
  log.Log(&ctx, logging::Level::kWarn, "Private repositories will be withheld: " + guard.reason,
          attrs);
  return guard;
}

}  // namespace stw::commands
