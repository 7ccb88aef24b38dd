/*
 * Turns the configuration into the sink that archives are stored in, and judges whether a git
 * destination may receive private repositories. OpenSink picks the implementation by the
 * configured name and hands back shared ownership behind the common interface. DestinationGuard is
 * a separate step that looks up the destination's visibility and logs a warning unless it is
 * confirmed private.
 */
#include "services/stowline-worker/internal/app/open_sink.h"

#include "services/stowline-worker/discovery/discovery.h"
#include "services/stowline-worker/sink/git.h"
#include "services/stowline-worker/sink/local.h"

namespace stw::app {

Result<std::shared_ptr<sink::Sink>> OpenSink(const Context& ctx,
                                             const config::Config& configuration, bool read_only,
                                             const gitexec::RetryPolicy& retry,
                                             const logging::Logger& log,
                                             const gitexec::Runner& runner) {
  // read_only, retry, log and runner take effect in this branch; the local sink is built from its
  // directory alone.
  if (configuration.Sink == "git") {
    sink::GitOptions options;
    options.Dir = configuration.ReposDir;
    options.Remote = configuration.RepoPath;
    options.Branch = configuration.Branch;
    options.AuthorName = configuration.AuthorName;
    options.AuthorEmail = configuration.AuthorEmail;
    options.BatchSize = configuration.PushBatch;
    options.Git = runner;
    options.Retry = retry;
    options.ReadOnly = read_only;
    options.Log = log;
    STW_ASSIGN_OR_RETURN(auto git, sink::Git::OpenGit(ctx, std::move(options)));
    return std::shared_ptr<sink::Sink>(std::move(git));
  }
  if (configuration.Sink == "local") {
    STW_ASSIGN_OR_RETURN(auto local, sink::Local::NewLocal(configuration.LocalDir));
    return std::shared_ptr<sink::Sink>(std::move(local));
  }
  // Names are compared exactly, so an empty or differently cased value also ends here; s3 gives
  // "the s3 sink is not available in this build yet".
  return Fail(Errorf("the {} sink is not available in this build yet; use BACKUP_SINK=local or git",
                     configuration.Sink));
}

// Only a successful lookup that says private gives a true guard. A failed lookup counts as unknown
// and gives a false one, so an outage cannot be mistaken for a private destination.
Guard DestinationGuard(const Context& ctx, const config::Config& configuration,
                       const std::vector<std::string>& tokens, const logging::Logger& log) {
  auto visibility = discovery::DestinationVisibility(ctx, configuration.APIURL, nullptr,
                                                     configuration.RepoPath, tokens);
  if (visibility && *visibility == discovery::Visibility::kPrivate) return {true, ""};
  const std::string word(
      discovery::String(visibility ? *visibility : discovery::Visibility::kUnknown));
  Guard guard{false, "the git destination is " + word + ", not confirmed private"};
  if (visibility) {
    log.Warn(ctx, "Private repositories will be withheld: " + guard.reason,
             {{"destination_visibility", word}});
  } else {
    // The lookup's error is logged here but not returned; the guard's reason carries just the
    // visibility word.
    log.Warn(ctx, "Private repositories will be withheld: " + guard.reason,
             {{"destination_visibility", word}, {"error", visibility.error()}});
  }
  return guard;
}

}  // namespace stw::app
