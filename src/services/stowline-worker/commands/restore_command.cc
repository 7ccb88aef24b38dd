#include "services/stowline-worker/commands/restore_command.h"

#include <cctype>
#include <filesystem>

#include "platform/logging/logging.h"
#include "platform/text/quote.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/base_git.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/identities.h"
#include "services/stowline-worker/commands/open_sink.h"
#include "services/stowline-worker/commands/read_state.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/kinds/all.h"
#include "services/stowline-worker/readback/restorer.h"

namespace stw::commands {

Status RestoreCommand(const Context& ctx, const Streams& streams, const Args& args) {
  std::string to, generation;
  readback::RestoreOptions options;
  auto set = NewFlagSet(
      streams, "restore", "--to DIR [flags] [owner/name ...] | --list [owner/name ...]",
      "Restores archived repositories (default: every repository the state records an archive\n"
      "of) from the configured sink into DIR, without changing the state or the sink: a bundle\n"
      "becomes the bare repository DIR/<owner>/<name>.git with every branch and tag, a tarball\n"
      "the directory DIR/<owner>/<name>. Each archive's SHA-256 and size are checked against the\n"
      "state and the sink's own checksum first; a repository whose archive fails the check is\n"
      "not restored. A repository is restored beside its target and renamed into place, so an\n"
      "interrupted restore leaves no partial repository under its name. Flags come before the\n"
      "names; a name that begins with \"-\" goes after --. When the state file (DB_PATH) does\n"
      "not exist, the records the sink keeps beside the archives are read instead.\n"
      "\n"
      "Exit status: 0 when every repository asked for was restored, 1 when one was not, 2 for\n"
      "names the state has no archive of.");
  set->String("to", &to, "", "the `directory` the repositories go into (required)");
  set->String("generation", &generation, "current",
              "`current` archive, prev: the previous generation (local sink), or the time of a "
              "generation the retention policy keeps (see --list)");
  bool list = false;
  set->Bool("list", &list, false,
            "list the generations that can be restored, with their sizes; write nothing");
  set->Bool(
      "dry-run", &options.dry_run, false,
      "list what would be restored, from which archive, with its size and date; write nothing");
  set->Bool("force", &options.force, false,
            "replace an existing repository, once its restored copy is complete");
  STW_ASSIGN_OR_RETURN(const Args names, ParseOperands(*set, args));
  if (to.empty() && !list) return Fail(Errorf("{}: restore needs --to DIR", cli::ErrUsage));
  // A time starts with its year.
  if (generation != "current" && generation != "prev" &&
      (generation.size() < 4 || !std::isdigit(static_cast<unsigned char>(generation[0])))) {
    return Fail(Errorf(
        "{}: --generation must be current, prev or the time of a kept generation (see --list)",
        cli::ErrUsage));
  }
  const readback::StoredKinds kinds = kinds::Stored();
  for (const auto& name : names) {
    // What is restored beside a repository is named after it, as
    // owner/name#metadata.
    if (!readback::SafeRepoName(readback::RestoredName(kinds, name)))
      return Fail(Errorf("{}: want owner/name, got {}", cli::ErrUsage, text::Quote(name)));
  }
  options.previous = generation == "prev";
  if (generation != "current" && generation != "prev") options.at = generation;
  if (!list) {
    std::error_code ec;
    options.to = std::filesystem::absolute(to, ec).lexically_normal().string();
    if (ec) return Fail(Errorf("--to {}: {}", to, ec.message()));
  }

  STW_ASSIGN_OR_RETURN(const std::vector<std::string> files, LoadEnv());
  STW_ASSIGN_OR_RETURN(const config::Config configuration, config::Load());
  const logging::Logger log =
      logging::Setup(cli::kProgramName, configuration.LogLevel, &streams.err);
  if (!files.empty()) log.Info(ctx, "Loaded environment files", {{"files", files}});
  options.concurrency = configuration.Concurrency;
  STW_ASSIGN_OR_RETURN(const auto identities, DecryptionIdentities(configuration));
  if (identities) options.identities = &*identities;
  const gitexec::Runner git = BaseGit();
  STW_ASSIGN_OR_RETURN(auto sink, OpenSink(ctx, configuration, true, kGitRetry, log, git));
  STW_ASSIGN_OR_RETURN(const ReadState state,
                       OpenReadState(ctx, configuration, streams.out, *sink, identities));
  readback::Restorer restorer(streams.out, *state.store, *sink, kinds,
                              archive::Maker{git, {}, configuration.WorkDir}, std::move(options));
  return state.Outcome(list ? restorer.List(ctx, names) : restorer.Run(ctx, names));
}

}  // namespace stw::commands
