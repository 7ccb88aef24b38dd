// Restoring one repository: its generation read back and checked, unpacked
// beside its target, and renamed into place.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/files/own_dir.h"
#include "platform/text/rfc3339.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/restore_parts.h"
#include "services/stowline-worker/readback/restorer.h"
#include "services/stowline-worker/readback/stored_archive.h"

namespace stw::readback {
namespace {

namespace fs = std::filesystem;

std::string_view WordOf(ArchiveProblem::Kind kind) {
  switch (kind) {
    case ArchiveProblem::Kind::kMissing:
      return "missing";
    case ArchiveProblem::Kind::kUnreadable:
      return "unreadable";
    case ArchiveProblem::Kind::kDamaged:
      return "damaged";
    case ArchiveProblem::Kind::kChecksum:
      return "checksum";
  }
  return "failed";
}

// Whether path names something that a restore must not replace: a file, or
// a directory with entries.
bool Occupied(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return false;
  if (!fs::is_directory(status)) return true;
  return !fs::is_empty(path, ec) || ec;
}

// A path beside name in dir that names nothing yet.
fs::path Beside(const files::OwnDir& dir, const std::string& name, std::string_view what) {
  return dir.Path(fmt::format(".~stw-{}-{}-{}", what, name, crypto::RandomHex(6)));
}

// Removes what it holds on every way out, unless released.
class Leftover {
 public:
  explicit Leftover(fs::path path) : path_(std::move(path)) {}
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;
  ~Leftover() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Restorer::Outcome Restorer::restore(const Context& ctx, const Target& target) const {
  if (options_.dry_run) {
    if (Occupied(target.path) && !options_.force) {
      return {"exists", target.path.string() + " exists and is not empty", 0};
    }
    std::string when = "previous generation";
    if (target.generation.made) {
      when = "generation " + text::FormatRFC3339(*target.generation.made, text::Zone::kUTC);
    } else if (!options_.previous) {
      when = target.repo.LastBackedUpAt
                 ? "recorded " + text::FormatRFC3339(*target.repo.LastBackedUpAt, text::Zone::kUTC)
                 : "no recorded date";
    }
    return {"would",
            fmt::format("{} ({}, {})", target.path.string(),
                        text::FormatSize(target.generation.Size()), when),
            0};
  }
  if (ctx.Err()) return {"failed", ctx.Err().Message(), 0};
  // --to is the operator's; the owner's level below it may be shared with
  // other local users, so it is entered only as a directory of ours and
  // everything below goes through the descriptor held on it.
  std::error_code ec;
  fs::create_directories(options_.to, ec);
  if (ec) return {"failed", fmt::format("create {}: {}", options_.to, ec.message()), 0};
  const auto owner =
      files::OwnDir::Open(options_.to, target.path.parent_path().filename().string());
  if (!owner) return {"failed", owner.error().Message(), 0};
  const std::string name = target.path.filename().string();
  const fs::path final_path = owner->Path(name);
  if (Occupied(final_path) && !options_.force) {
    return {"exists", target.path.string() + " exists and is not empty", 0};
  }
  const Generation& generation = target.generation;
  const ReadBack read = ReadGeneration(
      ctx, sink_, maker_, generation,
      {.to_file = true, .temp_prefix = "stw-restore-", .identities = options_.identities});
  if (read.problem) return {WordOf(read.problem->kind), read.problem->detail, read.bytes};
  if (read.Sealed()) {
    return {"encrypted",
            "set BACKUP_DECRYPT_IDENTITY to an identity file whose key it is encrypted to",
            read.bytes};
  }
  if (generation.pieces.front().sha256.empty()) {
    return {"damaged", "no SHA-256 is recorded for it, so it cannot be checked", read.bytes};
  }
  if (!generation.previous) {
    if (auto problem = GenerationChecksumProblem(ctx, sink_, generation, read))
      return {WordOf(problem->kind), problem->detail, read.bytes};
  }

  const Leftover staging(Beside(*owner, name, "restore"));
  std::vector<Note> notes;
  if (Status unpacked = unpack(ctx, target, read, staging.path().string(), notes); !unpacked)
    return {"failed", unpacked.error().Message(), read.bytes};
  // The content of a tarball is the one directory its entries share.
  fs::path content = staging.path();
  if (target.format == settings::kTarball) {
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(staging.path(), ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    if (entries.size() == 1 && entries.front().is_directory()) content = entries.front().path();
  }
  if (fs::exists(fs::symlink_status(final_path, ec))) {
    // Replaced only now that the new copy is complete.
    const Leftover replaced(Beside(*owner, name, "replaced"));
    fs::rename(final_path, replaced.path(), ec);
    if (ec)
      return {"failed", fmt::format("move {} aside: {}", target.path.string(), ec.message()),
              read.bytes};
    fs::rename(content, final_path, ec);
    if (ec) {
      std::error_code back;
      fs::rename(replaced.path(), final_path, back);
      return {"failed", fmt::format("rename into {}: {}", target.path.string(), ec.message()),
              read.bytes};
    }
  } else {
    fs::rename(content, final_path, ec);
    if (ec)
      return {"failed", fmt::format("rename into {}: {}", target.path.string(), ec.message()),
              read.bytes};
  }
  if (generation.stale) {
    return {"restored", fmt::format("{} ({})", target.path.string(), kStaleChainText), read.bytes,
            std::move(notes)};
  }
  return {"restored", target.path.string(), read.bytes, std::move(notes)};
}

// A bundle records HEAD only as a commit, so the clone guesses which branch
// it was; the default branch recorded with the archive is made HEAD when it
// is there and points at that commit (an archive recorded before the
// default branch was, or an older generation that differs, keeps the guess).
Status Restorer::pointHead(const Context& ctx, const Target& target,
                           const std::string& repository) const {
  const std::string& branch = target.repo.DefaultBranch;
  if (branch.empty()) return Ok();
  const auto commit = [&](const std::string& name) {
    auto [result, err] =
        maker_.Git.Run(ctx, repository, {"rev-parse", "--verify", "--quiet", name + "^{commit}"});
    return err ? std::string() : std::string(text::TrimSpace(result.Stdout));
  };
  const std::string ref = "refs/heads/" + branch;
  const std::string head = commit("HEAD");
  if (head.empty() || commit(ref) != head) return Ok();
  STW_TRY_WRAP(maker_.Git.Exec(ctx, repository, {"symbolic-ref", "HEAD", ref}),
               "make the default branch HEAD");
  return Ok();
}

}  // namespace stw::readback
