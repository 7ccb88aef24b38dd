/*
 * Opens a git working clone as a sink and serves reads and writes straight from its files. OpenGit
 * fills in defaults, then for a writable sink runs ensureClone, configure and sync in that order,
 * because each step needs what the one before set up. Put and Delete change the clone at once and
 * note the key in adds_ or removes_, which hold the batch until it is committed. Stat, Open and
 * the listings look only at the directory, so they see uncommitted changes and work read-only too.
 */
#include "services/stowline-worker/sink/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/errors/os_error.h"
#include "platform/text/quote.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/settings/defaults.h"
#include "services/stowline-worker/sink/atomic_write.h"

namespace stw::sink {
namespace {

namespace fs = std::filesystem;

// Takes the runner by value, so the additions stay out of the caller's options. Literal pathspecs
// make git take a key such as "a[1].bundle" as that one path and not as a pattern. Compression
// level 0 stores objects uncompressed, which trades disk space for time.
gitexec::Runner SinkRunner(gitexec::Runner git) {
  git.Env.emplace_back("GIT_LITERAL_PATHSPECS=1");
  git.Config.push_back({"core.compression", "0"});
  return git;
}

// Deletes every entry inside dir, keeping dir itself.
void EmptyDirectory(const fs::path& dir) {
  // The error_code forms keep a failure from throwing. An entry that cannot be removed is passed
  // over here, and the clone that follows then fails on the non-empty directory.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace

Git::Git(GitOptions options, std::string dir, gitexec::Runner git, logging::Logger log)
    : options_(std::move(options)),
      dir_(std::move(dir)),
      git_(std::move(git)),
      log_(std::move(log)) {}

// A read-only opening returns before the remote is looked at and before any git command runs. For
// a writable one the branch is checked before ensureClone, so wrong settings leave no directory
// behind.
Result<std::unique_ptr<Git>> Git::OpenGit(const Context& ctx, GitOptions options) {
  if (options.Dir.empty()) return Fail(Errorf("git sink: REPOS_PATH is empty"));
  if (options.Branch.empty()) options.Branch = settings::kDefaultBranch;
  if (options.BatchSize <= 0) options.BatchSize = settings::kDefaultPushBatch;
  if (options.MaxFileSize <= 0) options.MaxFileSize = kGitHubMaxFileSize;
  std::error_code ec;
  // The path is made absolute because git is started in other working directories, such as the
  // parent during the clone.
  const std::string dir = fs::absolute(options.Dir, ec).lexically_normal().string();
  if (ec) return Fail(Errorf("git sink: {}", OSErrorf("getwd", "", ec.value())));
  const logging::Logger log = options.Log ? *options.Log : logging::Default();
  gitexec::Runner git = SinkRunner(options.Git);
  // Read before options is moved into the sink; after the move only sink->options_ may be used.
  const bool read_only = options.ReadOnly;
  auto sink = std::unique_ptr<Git>(new Git(std::move(options), dir, std::move(git), log));
  if (read_only) return sink;

  if (sink->options_.Remote.empty()) return Fail(Errorf("git sink: BACKUP_REPO_PATH is empty"));
  const std::string& branch = sink->options_.Branch;
  // Runs with no working directory because the clone may not exist yet. Git refuses names such as
  // "bad..name" or "-x" here, before the branch is put into ref names.
  STW_TRY_WRAP(sink->git_.Exec(ctx, "", {"check-ref-format", "--branch", branch}),
               "git sink: invalid branch {}", text::Quote(branch));
  STW_TRY(sink->ensureClone(ctx));
  STW_TRY(sink->configure(ctx));
  STW_TRY(sink->sync(ctx));
  return sink;
}

gitexec::Outcome Git::run(const Context& ctx, const std::vector<std::string>& args) const {
  return git_.Run(ctx, dir_, args);
}

// Meant for commands that talk to the destination, where a failure may pass; local commands go
// through run or exec, which try once.
gitexec::Outcome Git::runWithRetry(const Context& ctx, const std::vector<std::string>& args) const {
  return git_.RunWithRetry(ctx, options_.Retry, dir_, args);
}

Status Git::exec(const Context& ctx, const std::vector<std::string>& args) const {
  return git_.Exec(ctx, dir_, args);
}

Status Git::execWithRetry(const Context& ctx, const std::vector<std::string>& args) const {
  return git_.ExecWithRetry(ctx, options_.Retry, dir_, args);
}

// Makes dir_ a clone, or leaves it alone when it already has a .git entry. Otherwise the directory
// must be absent or empty, so that files of someone else are never deleted by the clean-up between
// clone attempts.
Status Git::ensureClone(const Context& ctx) {
  struct stat st {};
  if (lstat((fs::path(dir_) / ".git").c_str(), &st) == 0) return Ok();

  std::error_code ec;
  fs::directory_iterator listing(dir_, ec);
  // Remembers whether the directory was there before, which decides how a failed attempt is
  // cleaned up: an existing directory is emptied but kept, one that git created is removed whole.
  bool existed = true;
  if (ec == std::errc::no_such_file_or_directory) {
    existed = false;
  } else if (ec) {
    return Fail(Errorf("git sink: {}", OSErrorf("open", dir_, ec.value())));
  } else if (listing != fs::directory_iterator()) {
    return Fail(Errorf(
        "git sink: {} is not empty and is not a git clone; move it away or set REPOS_PATH", dir_));
  }
  const fs::path parent = fs::path(dir_).parent_path();
  fs::create_directories(parent, ec);
  if (ec) return Fail(Errorf("git sink: {}", OSErrorf("mkdir", parent.string(), ec.value())));

  log_.Info(ctx, "Cloning the backup destination repository", {{"dir", dir_}});
  const auto cloned = gitexec::Retry(ctx, options_.Retry, [&](const Context& attempt) -> Status {
    // What a failed attempt left behind would make the next clone refuse.
    if (existed) {
      EmptyDirectory(dir_);
    } else {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
    // Git is started in the parent because dir_ may not exist. The "--" keeps a remote that begins
    // with a dash from being read as an option.
    return git_.Exec(attempt, parent.string(), {"clone", "--quiet", "--", options_.Remote, dir_});
  });
  if (!cloned) return Fail(Errorf("git sink: clone the destination: {}", cloned.error()));
  return Ok();
}

// Runs at each writable opening, so changed settings also reach a clone made by an earlier run.
Status Git::configure(const Context& ctx) {
  auto [current, get_err] = run(ctx, {"config", "--get", "remote.origin.url"});
  gitexec::Outcome corrected;
  if (!get_err) {
    // The output of git ends in a newline, hence the trim before comparing.
    if (text::TrimSpace(current.Stdout) != options_.Remote)
      corrected = run(ctx, {"remote", "set-url", "origin", options_.Remote});
  } else if (current.ExitCode == 1) {
    corrected = run(ctx, {"remote", "add", "origin", options_.Remote});
  } else {
    corrected.second = get_err;
  }
  if (corrected.second)
    return Fail(Errorf("git sink: set the origin remote: {}", corrected.second));

  // Signing is turned off in the clone, since a user-wide setting could otherwise make an
  // unattended commit wait for a key. An empty author name or email is not written, which leaves
  // git's own configuration in force.
  std::vector<std::pair<std::string, std::string>> settings = {{"commit.gpgsign", "false"}};
  if (!options_.AuthorName.empty()) settings.emplace_back("user.name", options_.AuthorName);
  if (!options_.AuthorEmail.empty()) settings.emplace_back("user.email", options_.AuthorEmail);
  for (const auto& [key, value] : settings) {
    STW_TRY_WRAP(exec(ctx, {"config", "--local", key, value}), "git sink: set {}", key);
  }
  // Git fails this command when it cannot form an identity, so the problem shows at opening and
  // not at the first commit.
  STW_TRY_WRAP(
      exec(ctx, {"var", "GIT_COMMITTER_IDENT"}),
      "git sink: git has no commit identity; set BACKUP_GIT_AUTHOR_NAME and BACKUP_GIT_AUTHOR_EMAIL or configure user.name and user.email");
  return Ok();
}

// The order matters: fetch first, so that the remote ref tested below is current, and with
// --prune, so that a branch deleted at the destination does not linger as a stale ref. Interrupted
// operations end before HEAD is moved and the tree is reset.
Status Git::sync(const Context& ctx) {
  STW_TRY_WRAP(execWithRetry(ctx, {"fetch", "--quiet", "--prune", "origin"}),
               "git sink: fetch the destination");
  removeStaleTempFiles();
  STW_TRY(endInterruptedOperations(ctx));
  const std::string& branch = options_.Branch;
  // Only points HEAD at the branch, without touching files, and works even if the branch has no
  // commit yet. The reset below then brings index and files in line.
  STW_TRY_WRAP(exec(ctx, {"symbolic-ref", "HEAD", "refs/heads/" + branch}),
               "git sink: switch to {}", branch);
  const std::string remote_ref = "refs/remotes/origin/" + branch;
  if (exec(ctx, {"rev-parse", "--verify", "--quiet", remote_ref + "^{commit}"})) {
    // Local commits the destination lacks are dropped: the destination wins.
    STW_TRY_WRAP(exec(ctx, {"reset", "--quiet", "--hard", remote_ref}),
                 "git sink: reset to the destination");
  } else if (exec(ctx,
                  {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch + "^{commit}"})) {
    // The destination has no such branch, but the clone has commits on it:
    // they are pushed with the next commit.
    STW_TRY_WRAP(exec(ctx, {"reset", "--quiet", "--hard", "HEAD"}), "git sink: reset the clone");
    // When neither side has the branch, the flag stays false and no reset is done, as there is no
    // commit to reset to.
    unpushed_ = true;
  }
  // A hard reset leaves untracked files in place, such as archives put by a run that ended before
  // its commit.
  STW_TRY_WRAP(exec(ctx, {"clean", "-f", "-d", "-q"}),
               "git sink: remove untracked files from the clone");
  return Ok();
}

// A run killed while rebasing (or a person who left a merge) leaves the
// clone in the middle of that operation, and every later rebase would refuse
// to start. The reset that follows brings the clone to the destination's
// head, so the interrupted operation is simply forgotten.
Status Git::endInterruptedOperations(const Context& ctx) const {
  const fs::path git_dir = fs::path(dir_) / ".git";
  std::error_code ec;
  // Git keeps the state of a rebase in one of these two directories, depending on the backend it
  // used.
  if (fs::exists(git_dir / "rebase-merge", ec) || fs::exists(git_dir / "rebase-apply", ec)) {
    log_.Warn(ctx, "Ending a rebase that an interrupted run left in the clone", {{"dir", dir_}});
    // With --quit the state is dropped without moving HEAD back, which is enough because sync
    // resets afterwards.
    STW_TRY_WRAP(exec(ctx, {"rebase", "--quit"}), "git sink: end the interrupted rebase");
  }
  if (fs::exists(git_dir / "MERGE_HEAD", ec)) {
    log_.Warn(ctx, "Ending a merge left in the clone", {{"dir", dir_}});
    STW_TRY_WRAP(exec(ctx, {"merge", "--abort"}), "git sink: end the interrupted merge");
  }
  return Ok();
}

// Looks only at the top level of the clone. Errors are ignored, so a file that cannot be removed
// does not stop the opening.
void Git::removeStaleTempFiles() const {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTempPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

Status Git::Put(const Context& ctx, std::string_view key_view, ReadStream& reader, int64_t size,
                std::string_view sha256) {
  if (options_.ReadOnly) return Fail(Error(ErrReadOnly));
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  // Checked on the declared size before anything is read or written. The limit itself is accepted:
  // with the default, 104857600 bytes pass and 104857601 are refused.
  if (size > options_.MaxFileSize) {
    return Fail(Errorf("{}: {} is {} and GitHub rejects files over {}", ErrTooLarge, key,
                       text::FormatSize(size), text::FormatSize(options_.MaxFileSize)));
  }
  auto written = WriteAtomic(
      dir_, key, [&](const Writer& w) { return CopyVerified(ctx, w, reader, size, sha256); });
  if (!written) return Fail(Errorf("git sink: put {}: {}", key, written.error()));
  // Reached only after a successful write, so a failed put adds no key. A key put twice in a batch
  // keeps its first position.
  if (std::find(adds_.begin(), adds_.end(), key) == adds_.end()) adds_.push_back(key);
  return Ok();
}

Status Git::Delete(const Context& /*ctx*/, std::string_view key_view) {
  if (options_.ReadOnly) return Fail(Error(ErrReadOnly));
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  const std::string path = (fs::path(dir_) / key).string();
  // A file that is already gone counts as deleted, and its key is still recorded.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(Errorf("git sink: delete {}: {}", key, OSErrorf("remove", path, errno)));
  if (std::find(removes_.begin(), removes_.end(), key) == removes_.end()) removes_.push_back(key);
  return Ok();
}

Result<Object> Git::Stat(const Context& /*ctx*/, std::string_view key_view) {
  STW_TRY(ValidKey(key_view));
  const std::string key(key_view);
  const std::string path = (fs::path(dir_) / key).string();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Only a missing file becomes ErrNotFound; other failures keep their cause, so that callers do
    // not take an unreadable archive for an absent one.
    if (errno == ENOENT) return Fail(Error(ErrNotFound));
    return Fail(Errorf("git sink: stat {}: {}", key, OSErrorf("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("git sink: {} is not a regular file", key));
  // The digest is left empty because this sink stores no checksum next to the file.
  return Object{key, static_cast<int64_t>(st.st_size), ""};
}

Result<std::unique_ptr<ReadStream>> Git::Open(const Context& /*ctx*/, std::string_view key) {
  STW_ASSIGN_OR_RETURN(const std::string path, File(key));
  auto stream = FileReadStream::Open(path);
  if (!stream) {
    // Translates the file error into the sinks' common ErrNotFound, as Stat does.
    if (Is(stream.error(), ErrNotExist)) return Fail(Error(ErrNotFound));
    return Fail(Errorf("git sink: open {}: {}", key, stream.error()));
  }
  return std::unique_ptr<ReadStream>(std::move(*stream));
}

Result<std::vector<std::string>> Git::List(const Context& /*ctx*/, std::string_view suffix) {
  auto keys = ListFiles(dir_, suffix);
  if (!keys) return Fail(Errorf("git sink: {}", keys.error()));
  return keys;
}

Result<std::vector<std::string>> Git::ListUnder(const Context& /*ctx*/, std::string_view prefix) {
  auto keys = ListFilesUnder(dir_, prefix);
  if (!keys) return Fail(Errorf("git sink: {}", keys.error()));
  return keys;
}

// Builds the path without checking that the file exists. ValidKey comes first because the key is
// joined to the directory as it is.
Result<std::string> Git::File(std::string_view key) {
  STW_TRY(ValidKey(key));
  return (fs::path(dir_) / std::string(key)).string();
}

}  // namespace stw::sink
