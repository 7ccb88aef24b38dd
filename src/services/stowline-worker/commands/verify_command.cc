#include "services/stowline-worker/commands/verify_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/errors/os_error.h"
#include "platform/logging/logging.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/commands/base_git.h"
#include "services/stowline-worker/commands/flagsets.h"
#include "services/stowline-worker/commands/identities.h"
#include "services/stowline-worker/commands/open_sink.h"
#include "services/stowline-worker/commands/read_state.h"
#include "services/stowline-worker/commands/startup.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/engine/encryption.h"
#include "services/stowline-worker/kinds/all.h"
#include "services/stowline-worker/readback/verifier.h"

namespace stw::commands {
namespace {

namespace fs = std::filesystem;

// The files of a git sink's clone that the last run wrote but did not commit.
Result<std::set<std::string>> UncommittedOf(const Context& ctx, sink::Sink& sink) {
  const auto* git = sink::CapabilityOf<sink::WorkingCopy>(sink);
  if (git == nullptr) return std::set<std::string>{};
  const std::string dot_git = (fs::path(git->Dir()) / ".git").string();
  struct stat st {};
  if (stat(dot_git.c_str(), &st) != 0) {
    return Fail(
        Errorf("the git sink's clone {} cannot be read (run a backup first, or set REPOS_PATH): {}",
               git->Dir(), OSErrorf("stat", dot_git, errno)));
  }
  return git->Uncommitted(ctx);
}

}  // namespace

Status VerifyCommand(const Context& ctx, const Streams& streams, const Args& args) {
  bool hash_only = false;
  StringList only;
  auto set =
      NewFlagSet(streams, "verify", "[--hash-only] [--only owner/repo]",
                 "Checks every archive the state records, without changing anything: it reads\n"
                 "the archive back from the sink and compares its SHA-256 and size with the\n"
                 "state, then restores it in a temporary directory under BACKUP_WORK_DIR (a\n"
                 "bundle is cloned and checked with git fsck --full; a tarball is read to its\n"
                 "end). With the local sink the previous generations (<key>.prev) are checked\n"
                 "against their .sha256 sidecars too. With the s3 sink every archive is\n"
                 "downloaded. With the git sink the clone in REPOS_PATH is read as the last\n"
                 "run left it. An encrypted archive is decrypted with the identities in\n"
                 "BACKUP_DECRYPT_IDENTITY and restored; without them, its digest, the form\n"
                 "of its encryption and its recipients are checked. When the state file\n"
                 "(DB_PATH) does not exist, the records the sink keeps beside the archives are\n"
                 "read instead.\n"
                 "\n"
                 "Exit status: 0 when every archive checked is intact, 1 when one is damaged,\n"
                 "missing, unreadable or cannot be restored. It prints the command that backs\n"
                 "those repositories up again.");
  set->Bool("hash-only", &hash_only, false,
            "only compare each archive's SHA-256 and size with the state; restore nothing");
  set->Var("only", &only, "check only this `owner/repo` (repeatable)");
  STW_TRY(Parse(*set, args));
  STW_ASSIGN_OR_RETURN(const std::vector<std::string> files, LoadEnv());
  STW_ASSIGN_OR_RETURN(const config::Config configuration, config::Load());
  const logging::Logger log =
      logging::Setup(cli::kProgramName, configuration.LogLevel, &streams.err);
  if (!files.empty()) log.Info(ctx, "Loaded environment files", {{"files", files}});
  const gitexec::Runner git = BaseGit();
  STW_ASSIGN_OR_RETURN(auto sink, OpenSink(ctx, configuration, true, kGitRetry, log, git));
  archive::Maker maker{git, {}, configuration.WorkDir};
  STW_ASSIGN_OR_RETURN(auto uncommitted, UncommittedOf(ctx, *sink));
  STW_ASSIGN_OR_RETURN(const auto identities, DecryptionIdentities(configuration));
  STW_ASSIGN_OR_RETURN(const ReadState state,
                       OpenReadState(ctx, configuration, streams.out, *sink, identities));
  readback::Verifier verifier(
      streams.out, *state.store, *sink, kinds::Stored(), std::move(maker), hash_only,
      std::move(uncommitted),
      {identities ? &*identities : nullptr, engine::RecipientsText(configuration.EncryptTo)});
  return state.Outcome(verifier.Run(ctx, only.Values()));
}

}  // namespace stw::commands
