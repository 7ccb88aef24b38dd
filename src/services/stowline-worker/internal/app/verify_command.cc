/*
 * Runs the verify command: parses the flags, loads the environment and configuration, opens the
 * state and the sink, and hands them to a Verifier that reads archives back and prints a report.
 * The sink is opened read-only, as the command must change nothing. For a git sink the files left
 * uncommitted in its clone are gathered first, so that the check can tell them from damage.
 * Results are plain words here, shared between the check, the failure test and the summary, so
 * their spelling must agree in all three.
 */
#include "services/stowline-worker/internal/app/verify_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/errors/os_error.h"
#include "platform/logging/logging.h"
#include "platform/text/duration.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/maker.h"
#include "services/stowline-worker/config/config.h"
#include "services/stowline-worker/internal/app/base_git.h"
#include "services/stowline-worker/internal/app/flagsets.h"
#include "services/stowline-worker/internal/app/open_sink.h"
#include "services/stowline-worker/internal/app/startup.h"
#include "services/stowline-worker/sink/git.h"
#include "services/stowline-worker/sink/local.h"
#include "services/stowline-worker/state/state.h"

namespace stw::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the order of the summary. A word that Check returns but this list lacks would be counted
// and never shown.
constexpr const char* kResults[] = {"ok",        "damaged",  "corrupt",     "missing", "unreadable",
                                    "unchecked", "checksum", "uncommitted", "changed"};

// Any word not named here, even a misspelt one, passes as no failure; "uncommitted" and "changed"
// are left out on purpose because a backup run explains them.
bool IsFailure(std::string_view result) {
  return result == "damaged" || result == "corrupt" || result == "missing" ||
         result == "unreadable" || result == "unchecked" || result == "checksum";
}

std::string Short(const std::string& digest) {
  return digest.size() > 12 ? digest.substr(0, 12) + "..." : digest;
}

// For a current archive the expected hash and size come from the state, for a previous generation
// from the sink. With an empty sha256 neither is compared.
struct Target {
  state::Repo repo;
  std::string key;
  std::string sha256;
  int64_t size = 0;
  bool previous = false;
};

// result is one of the words in kResults; detail may be empty, and bytes is 0 when no read
// completed.
struct Checked {
  std::string result, detail;
  int64_t bytes = 0;
};

// A file that the read-back copies into, in a private directory removed on
// every way out.
class TempArchive {
 public:
  static Result<std::unique_ptr<TempArchive>> Create(const archive::Maker& maker) {
    STW_ASSIGN_OR_RETURN(std::string dir, maker.NewWorkDir("stw-verify-"));
    // Ownership is taken before the open, so that a failure below still removes the directory.
    auto temp = std::unique_ptr<TempArchive>(new TempArchive(std::move(dir)));
    // O_CLOEXEC keeps the descriptor out of child processes, such as the git commands that a check
    // may start.
    temp->fd_ = open(temp->Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp->fd_ < 0) return Fail(OSErrorf("open", temp->Path(), errno));
    return temp;
  }
  ~TempArchive() {
    // fd_ is negative when the open failed or Close has already run.
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path() const { return (fs::path(dir_) / "archive").string(); }
  Status Write(std::string_view data) {
    // write may take less than it is given, so the loop goes on with the rest: if 4 of 10 bytes
    // are taken, the next call gets the remaining 6. An interrupted call is repeated with nothing
    // removed.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(OSErrorf("write", Path(), errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status Close() {
    const int rc = close(fd_);
    // Cleared even when close fails, because the destructor must not close a number that may by
    // then belong to another file.
    fd_ = -1;
    if (rc != 0) return Fail(OSErrorf("close", Path(), errno));
    return Ok();
  }

 private:
  explicit TempArchive(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
  int fd_ = -1;
};

// Compares the sink's archives with the state. Run drives the work and the report; Check judges
// one target, SinkChecksum the sink's own record of its hash, and ChangedSince whether a failure
// is merely a backup that ran meanwhile. It works on one target at a time and keeps no results
// between runs.
class Verifier {
 public:
  Verifier(std::ostream& out, state::Store& store, sink::Sink& sink, archive::Maker maker,
           bool hash_only, std::set<std::string> uncommitted)
      : out_(out),
        store_(store),
        sink_(sink),
        maker_(std::move(maker)),
        hash_only_(hash_only),
        uncommitted_(std::move(uncommitted)) {}

  Status Run(const Context& ctx, const std::vector<std::string>& only) {
    // A steady clock, so that a change of the system time cannot distort the duration printed at
    // the end.
    const auto start = std::chrono::steady_clock::now();
    STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
    std::set<std::string> wanted;
    // Names are lower-cased and then compared with FullName as it is, so the match relies on the
    // state keeping FullName in lower case; DisplayName is what gets printed.
    for (const auto& name : only) wanted.insert(text::ToLower(name));
    // Taken before the loop empties the set by erasing the names it finds.
    const bool everything = wanted.empty();
    // Only the local sink is asked for previous generations.
    const bool local = dynamic_cast<sink::Local*>(&sink_) != nullptr;
    std::vector<Target> targets;
    for (const auto& row : rows) {
      if (row.ArchiveKey.empty() || (!everything && !wanted.contains(row.FullName))) continue;
      wanted.erase(row.FullName);
      targets.push_back({row, row.ArchiveKey, row.ArchiveSHA256, row.ArchiveSize, false});
      if (local) {
        // A missing or unreadable .prev file adds no target and no message.
        if (auto prev = sink_.Stat(ctx, row.ArchiveKey + ".prev")) {
          targets.push_back({row, prev->Key, prev->SHA256, prev->Size, true});
        }
      }
    }
    // Names still here have no stored archive. Nothing has been checked yet, so a mistyped name
    // fails at once instead of after a long run.
    if (!wanted.empty()) {
      const std::string names = fmt::format("{}", fmt::join(wanted, ", "));
      return Fail(Errorf("{}: --only {}: the state records no archive for it", ErrUsage, names));
    }
    if (targets.empty()) {
      out_ << "The state records no stored archive; there is nothing to check.\n";
      return Ok();
    }
    // A stable sort leaves each .prev target directly behind the archive it belongs to.
    std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
      return a.repo.FullName < b.repo.FullName;
    });
    // Columns grow with the longest value and never get narrower than their headings, 10 and 7
    // characters.
    size_t repo_width = 10, key_width = 7;
    for (const auto& t : targets) {
      repo_width = std::max(repo_width, t.repo.DisplayName.size());
      key_width = std::max(key_width, t.key.size());
    }
    const auto line = [&](std::string_view result, std::string_view repo, std::string_view key,
                          std::string_view detail) {
      std::string text = fmt::format("{:<11}  {:<{}}  {:<{}}  {}", result, repo, repo_width, key,
                                     key_width, detail);
      text.erase(text.find_last_not_of(' ') + 1);
      out_ << text << '\n';
    };
    line("RESULT", "REPOSITORY", "ARCHIVE", "DETAIL");

    std::map<std::string, int> counts;
    int64_t total = 0;
    std::vector<std::string> again, previous_keys;
    for (const auto& target : targets) {
      Checked checked = Check(ctx, target);
      // Must follow Check directly: after a cancellation its finding says nothing about the
      // archive and must not reach the report.
      if (Error err = ctx.Err()) return Fail(err);
      // The archive may have been rewritten between loading the state and reading the sink. The
      // bytes already read are kept for the total.
      if (IsFailure(checked.result) && ChangedSince(ctx, target)) {
        checked = {"changed", "a backup replaced it during the check; run verify again",
                   checked.bytes};
      }
      line(checked.result, target.repo.DisplayName, target.key, checked.detail);
      ++counts[checked.result];
      total += checked.bytes;
      if (!IsFailure(checked.result)) continue;
      // A new run can replace a current archive but not an older generation, so the two kinds of
      // failure get different advice.
      if (target.previous) {
        previous_keys.push_back(target.key);
      } else if (std::find(again.begin(), again.end(), target.repo.DisplayName) == again.end()) {
        again.push_back(target.repo.DisplayName);
      }
    }
    std::vector<std::string> parts;
    for (const char* result : kResults) {
      // Looking up a word that never occurred adds it with a count of 0, which leaves it out of
      // the summary.
      if (counts[result] > 0) parts.push_back(fmt::format("{} {}", counts[result], result));
    }
    const auto elapsed =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Adding 50 before the whole-number division rounds to the nearest 100 ms: 1234 becomes 1284,
    // then 12, then 1200.
    const auto tenths = std::chrono::milliseconds((elapsed.count() + 50) / 100 * 100);
    fmt::print(out_, "\nChecked {} {} ({} read) in {}: {}.\n", targets.size(),
               targets.size() == 1 ? "archive" : "archives", text::FormatSize(total),
               text::FormatDuration(tenths), fmt::join(parts, ", "));
    if (!again.empty()) {
      fmt::print(out_, "\nTo back these repositories up again:\n  {} run", kProgramName);
      for (const auto& name : again) fmt::print(out_, " --only {}", name);
      out_ << " --force\n";
    }
    if (!previous_keys.empty()) {
      fmt::print(out_,
                 "\nA previous generation cannot be made again: it holds the history before the "
                 "last backup of its "
                 "repository. Keep it or delete it (with its .sha256): {}\n",
                 fmt::join(previous_keys, ", "));
    }
    // A damaged previous generation fails the command too, although no run command is suggested
    // for it.
    if (!again.empty() || !previous_keys.empty()) return Fail(ExitStatusError(1));
    return Ok();
  }

 private:
  // Stops at the first test that settles the result, in this order: uncommitted file, known
  // format, recorded hash, content, restore, and last the sink's own checksum. Problems are
  // returned as results, so the remaining targets are still checked.
  Checked Check(const Context& ctx, const Target& target) {
    // Comes first because such a file differs from the state without being damaged, and reading it
    // would only report a false failure.
    if (uncommitted_.contains(target.key)) {
      return {"uncommitted",
              "the clone holds a file a run wrote but did not commit; the next run resets it", 0};
    }
    std::string_view base = target.key;
    // The format is read from the key's name, so the 5 characters of .prev must go first.
    if (base.ends_with(".prev")) base.remove_suffix(5);
    auto format = archive::FormatOf(base);
    if (!format) return {"unreadable", format.error().Message(), 0};
    // With hashes only there would be no check left to do; a full check goes on, since restoring
    // still proves something.
    if (hash_only_ && target.sha256.empty())
      return {"unchecked", "no SHA-256 is recorded for it", 0};

    std::string path;
    std::unique_ptr<TempArchive> temp;
    if (!hash_only_) {
      // Restoring needs a path. A sink with files of its own supplies one; for others the content
      // is written to a temporary file while it is being hashed.
      if (auto* filer = sink::CapabilityOf<sink::Filer>(sink_)) {
        auto file = filer->File(target.key);
        if (!file) return {"unreadable", file.error().Message(), 0};
        path = *file;
      } else {
        auto made = TempArchive::Create(maker_);
        if (!made) return {"unreadable", "temporary file: " + made.error().Message(), 0};
        temp = std::move(*made);
        path = temp->Path();
      }
    }
    const sink::Writer copy = [&temp](std::string_view data) { return temp->Write(data); };
    // The writer is passed only when there is a temporary file, as it calls through temp without
    // testing it.
    auto object = sink::Digest(ctx, sink_, target.key, temp ? &copy : nullptr);
    if (!object) {
      if (Is(object.error(), sink::ErrNotFound))
        return {"missing", "the state records it, but the sink does not hold it", 0};
      return {"unreadable", object.error().Message(), 0};
    }
    const int64_t bytes = object->Size;
    // Checked before the restore, so content that differs from the record is reported as damaged
    // and never restored.
    if (!target.sha256.empty() && (object->Size != target.size ||
                                   text::ToLower(object->SHA256) != text::ToLower(target.sha256))) {
      return {"damaged",
              fmt::format("content has SHA-256 {} and {} bytes; recorded: {} and {} bytes",
                          Short(object->SHA256), object->Size, Short(target.sha256), target.size),
              bytes};
    }
    std::optional<Checked> checksum;
    // Skipped for a previous generation, whose expected hash was itself taken from the sink. The
    // finding waits until the restore is done, so that "corrupt" takes precedence over "checksum".
    if (!target.previous) checksum = SinkChecksum(ctx, target.key, object->SHA256, bytes);
    if (hash_only_) return checksum.value_or(Checked{"ok", "", bytes});
    if (temp) {
      // Closed before the restore reads it, so that a late write error is reported as such and not
      // as a corrupt archive.
      if (auto closed = temp->Close(); !closed)
        return {"unreadable", "temporary file: " + closed.error().Message(), bytes};
    }
    if (auto checked = maker_.Check(ctx, path, *format); !checked) {
      return {"corrupt", "restoring it failed: " + checked.error().Message(), bytes};
    }
    if (checksum) return *checksum;
    if (target.sha256.empty()) return {"ok", "restores; no SHA-256 is recorded to compare", bytes};
    return {"ok", "", bytes};
  }

  // A sink that keeps each archive's SHA-256 (the local sink's .sha256
  // sidecar, an S3 object's metadata) must keep the content's: operators
  // check the sidecars with their own tools.
  std::optional<Checked> SinkChecksum(const Context& ctx, const std::string& key,
                                      const std::string& content_sha256, int64_t bytes) {
    // Sinks that keep no checksums have nothing to compare, which is not a finding.
    const auto* records = sink::CapabilityOf<sink::RecordsChecksums>(sink_);
    if (records == nullptr || !records->Records()) return std::nullopt;
    auto object = sink_.Stat(ctx, key);
    if (!object) return Checked{"unreadable", object.error().Message(), bytes};
    if (object->SHA256.empty()) {
      return Checked{"checksum",
                     "the sink keeps no SHA-256 for it (a missing or invalid .sha256 sidecar, or "
                     "no sha256 metadata); the next run records it again",
                     bytes};
    }
    // An empty result means that the sink's record matches the content just read.
    if (text::ToLower(object->SHA256) == text::ToLower(content_sha256)) return std::nullopt;
    return Checked{"checksum",
                   fmt::format("the sink keeps SHA-256 {} for it (its .sha256 sidecar or sha256 "
                               "metadata); content has {}; the next run records it again",
                               Short(object->SHA256), Short(content_sha256)),
                   bytes};
  }

  // Decides whether a failure stands. It asks for the current record again and returns true when
  // hash, size or key no longer match what the target was built from; if the record cannot be read
  // it returns false and the failure is kept.
  bool ChangedSince(const Context& ctx, const Target& target) {
    if (target.previous) {
      auto object = sink_.Stat(ctx, target.key);
      return object && (object->Size != target.size ||
                        text::ToLower(object->SHA256) != text::ToLower(target.sha256));
    }
    auto rows = store_.Load(ctx);
    if (!rows) return false;
    for (const auto& row : *rows) {
      if (row.FullName != target.repo.FullName) continue;
      if (row.ArchiveKey != target.key || row.ArchiveSize != target.size) return true;
      return text::ToLower(row.ArchiveSHA256) != text::ToLower(target.sha256);
    }
    // No row has this name any more, so the state has changed since the run began.
    return true;
  }

  // These three are borrowed from the caller and must stay alive while the verifier is in use.
  std::ostream& out_;
  state::Store& store_;
  sink::Sink& sink_;
  archive::Maker maker_;
  bool hash_only_;
  std::set<std::string> uncommitted_;  // of a git sink's clone
};

// The files of a git sink's clone that the last run wrote but did not commit.
Result<std::set<std::string>> UncommittedOf(const Context& ctx, sink::Sink& sink) {
  auto* git = dynamic_cast<sink::Git*>(&sink);
  // Other sinks have no clone, so an empty set means that no archive is skipped.
  if (git == nullptr) return std::set<std::string>{};
  const std::string dot_git = (fs::path(git->Dir()) / ".git").string();
  struct stat st {};
  // Tested up front so that an absent clone gives one clear error with a remedy, instead of a
  // failure for each archive.
  if (stat(dot_git.c_str(), &st) != 0) {
    return Fail(
        Errorf("the git sink's clone {} cannot be read (run a backup first, or set REPOS_PATH): {}",
               git->Dir(), OSErrorf("stat", dot_git, errno)));
  }
  return git->Uncommitted(ctx);
}

}  // namespace

// Steps that fail return at once, before any archive is read. The flags are parsed first, so a
// usage error does not depend on a valid environment or configuration.
Status VerifyCommand(const Context& ctx, const Streams& streams, Args args) {
  bool hash_only = false;
  StringList only;
  auto set = NewFlagSet(
      streams, "verify", "[--hash-only] [--only owner/repo]",
      "Checks every archive the state records, without changing anything: it reads\nthe archive "
      "back from the sink "
      "and compares its SHA-256 and size with the\nstate, then restores it in a temporary "
      "directory under "
      "BACKUP_WORK_DIR (a\nbundle is cloned and checked with git fsck --full; a tarball is read to "
      "its\nend). With "
      "the local sink the previous generations (<key>.prev) are checked\nagainst their .sha256 "
      "sidecars too. With the "
      "s3 sink every archive is\ndownloaded. With the git sink the clone in REPOS_PATH is read as "
      "the last\nrun left "
      "it.\n\nExit status: 0 when every archive checked is intact, 1 when one is "
      "damaged,\nmissing, unreadable or "
      "cannot be restored. It prints the command that backs\nthose repositories up again.");
  set->Bool("hash-only", &hash_only, false,
            "only compare each archive's SHA-256 and size with the state; restore nothing");
  set->Var("only", &only, "check only this `owner/repo` (repeatable)");
  STW_TRY(Parse(*set, args));
  STW_ASSIGN_OR_RETURN(const std::vector<std::string> files, LoadEnv());
  STW_ASSIGN_OR_RETURN(const config::Config configuration, config::Load());
  // The log level comes from the configuration, so the names of the environment files can be
  // logged only now, after loading.
  const logging::Logger log = logging::Setup(kProgramName, configuration.LogLevel, &streams.err);
  if (!files.empty()) log.Info(ctx, "Loaded environment files", {{"files", files}});
  STW_ASSIGN_OR_RETURN(auto store, state::SQLite::OpenSQLite(ctx, configuration.DBPath, true));
  const gitexec::Runner git = BaseGit();
  // The argument after the configuration is read_only, which the git sink receives in its options.
  STW_ASSIGN_OR_RETURN(auto sink, OpenSink(ctx, configuration, true, kGitRetry, log, git));
  archive::Maker maker{git, {}, configuration.WorkDir};
  // Runs before the verifier is built, which takes over the set; a clone that cannot be read ends
  // the command here.
  STW_ASSIGN_OR_RETURN(auto uncommitted, UncommittedOf(ctx, *sink));
  Verifier verifier(streams.out, *store, *sink, std::move(maker), hash_only,
                    std::move(uncommitted));
  return verifier.Run(ctx, only.Values());
}

}  // namespace stw::app
