#include "services/stowline-worker/readback/restorer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/files/fd.h"
#include "platform/files/own_dir.h"
#include "platform/process/process.h"
#include "platform/text/quote.h"
#include "platform/text/rfc3339.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/increments.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/archive/lfs.h"
#include "services/stowline-worker/assets/manifest.h"
#include "services/stowline-worker/cli/exit.h"
#include "platform/workers/workers.h"
#include "services/stowline-worker/lfs/manifest.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/metadata/page.h"
#include "services/stowline-worker/readback/archive_table.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/stored_archive.h"
#include "services/stowline-worker/settings/companion.h"
#include "services/stowline-worker/settings/format.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::readback {
namespace {

namespace fs = std::filesystem;

// What became of one repository, in the order the summary counts them.
constexpr std::array<std::string_view, 9> kResults = {"restored",  "would",      "exists",
                                                      "missing",   "unreadable", "damaged",
                                                      "encrypted", "checksum",   "failed"};

bool SafePart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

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

// The usage error for names the state records no archive of.
Error NoArchiveOf(const std::set<std::string>& names) {
  return Errorf("{}: {}: the state records no archive for it", cli::ErrUsage,
                fmt::format("{}", fmt::join(names, ", ")));
}

}  // namespace

bool SafeRepoName(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  return SafePart(name.substr(0, slash)) && SafePart(name.substr(slash + 1));
}

struct Restorer::Target {
  state::Repo repo;
  Generation generation;
  settings::Format format;
  fs::path path;  // where the repository goes
  // A repository's Git LFS objects, restored into it: their manifest.
  std::optional<lfs::Manifest> lfs;
};

struct Restorer::Outcome {
  std::string_view result;
  std::string detail;
  int64_t bytes = 0;
  // Release assets restored under another name than their own.
  std::vector<std::string> moved;
};

Restorer::Restorer(std::ostream& out, state::Store& store, sink::Sink& sink, archive::Maker maker,
                   RestoreOptions options)
    : out_(out),
      store_(store),
      sink_(sink),
      maker_(std::move(maker)),
      options_(std::move(options)) {}

Status Restorer::Run(const Context& ctx, const std::vector<std::string>& names) {
  const auto start = std::chrono::steady_clock::now();
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  if (options_.previous && generations == nullptr) {
    return Fail(
        Errorf("{}: --generation prev: this sink keeps no previous generations", cli::ErrUsage));
  }
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : names) wanted.insert(text::ToLower(name));
  std::vector<Target> targets;
  std::vector<Outcome> outcomes;
  // Git LFS objects go into their restored repository.
  std::map<std::string, const state::Repo*, std::less<>> lfs_rows;
  for (const auto& row : rows) {
    if (settings::IsLFSName(row.FullName) && !row.ArchiveKey.empty())
      lfs_rows.emplace(settings::LFSParent(row.FullName), &row);
  }
  for (const auto& row : rows) {
    if (settings::IsLFSName(row.FullName)) continue;
    if (row.ArchiveKey.empty() || (!names.empty() && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    Target target;
    target.repo = row;
    if (const auto lfs = lfs_rows.find(row.FullName); lfs != lfs_rows.end()) {
      if (auto manifest = lfs::Parse(lfs->second->RemoteRefs)) target.lfs = std::move(*manifest);
    }
    target.generation = CurrentGeneration(row);
    Outcome outcome;
    if (!options_.at.empty()) {
      if (auto kept = FindGeneration(row, options_.at); !kept) {
        outcome = {"missing", kept.error().Message(), 0};
      } else {
        target.generation = KeptGeneration(**kept);
      }
    }
    // Metadata and release assets are restored as files beside their
    // repository: <name>.meta and <name>.assets.
    const std::string format_key = FormatKey(target.generation, row);
    const bool metadata = settings::IsMetadataKey(format_key);
    const bool assets = settings::IsAssetsKey(format_key);
    auto format = metadata ? settings::Format(settings::kMetadataFormat)
                  : assets ? settings::Format(settings::kAssetsFormat)
                           : archive::FormatOf(format_key);
    // A wiki keeps its name: its directory is <name>.wiki.git.
    const std::string shown(settings::AssetsParent(settings::MetadataParent(row.DisplayName)));
    if (!outcome.result.empty()) {
      // no generation to restore
    } else if (!SafeRepoName(shown)) {
      outcome = {"failed", "the name cannot be a directory name", 0};
    } else if (!format) {
      outcome = {"unreadable", format.error().Message(), 0};
    } else {
      target.format = *format;
      const size_t slash = shown.find('/');
      const std::string name = shown.substr(slash + 1);
      target.path = fs::path(options_.to) / shown.substr(0, slash) /
                    (*format == settings::kBundle ? name + ".git"
                     : metadata                   ? name + ".meta"
                     : assets                     ? name + ".assets"
                                                  : name);
    }
    if (options_.previous && outcome.result.empty()) {
      auto previous = PreviousGeneration(ctx, sink_, row, generations->PreviousKey(row.ArchiveKey));
      if (!previous) {
        outcome = {"unreadable", previous.error().Message(), 0};
      } else if (!*previous) {
        outcome = {"missing", "the sink keeps no previous generation of it", 0};
        // Its line names where the previous generation would be.
        Generation none;
        none.previous = true;
        none.pieces.push_back({generations->PreviousKey(row.ArchiveKey), "", 0});
        target.generation = std::move(none);
      } else {
        target.generation = std::move(**previous);
      }
    }
    targets.push_back(std::move(target));
    outcomes.push_back(std::move(outcome));
  }
  if (!wanted.empty()) return Fail(NoArchiveOf(wanted));
  if (targets.empty()) return nothingRecorded();
  // Two rows that name one directory would both be reported restored, the
  // second over the first: only the first is restored.
  std::map<fs::path, size_t> first_into;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!outcomes[i].result.empty() || targets[i].path.empty()) continue;
    const auto [first, added] = first_into.emplace(targets[i].path, i);
    if (!added) {
      outcomes[i] = {"failed",
                     fmt::format("{} is also the target of {}; restore each on its own",
                                 targets[i].path.string(), targets[first->second].repo.DisplayName),
                     0};
    }
  }

  RunWorkers(targets.size(), static_cast<size_t>(std::max(1, options_.concurrency)),
                     [&](size_t i) {
                       if (outcomes[i].result.empty()) outcomes[i] = restore(ctx, targets[i]);
                     });
  if (Error err = ctx.Err()) return Fail(err);

  std::vector<size_t> order(targets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return targets[a].repo.FullName < targets[b].repo.FullName;
  });
  ArchiveTable table(out_, 10);
  for (const auto& t : targets) table.Widen(t.repo.DisplayName, t.generation.Key());
  table.Line("RESULT", "REPOSITORY", "ARCHIVE", "TARGET/DETAIL");
  std::map<std::string_view, int> counts;
  int64_t total = 0;
  std::string pushable;
  for (const size_t i : order) {
    table.Line(outcomes[i].result, targets[i].repo.DisplayName, targets[i].generation.Key(),
               outcomes[i].detail);
    ++counts[outcomes[i].result];
    total += outcomes[i].bytes;
    if (outcomes[i].result == "restored" && targets[i].format == settings::kBundle &&
        pushable.empty())
      pushable = targets[i].path.string();
  }
  bool moved_said = false;
  for (const size_t i : order) {
    for (const std::string& line : outcomes[i].moved) {
      if (!std::exchange(moved_said, true)) {
        out_ << "\nRelease assets restored under another name (a \"/\" in theirs, a name "
                "longer than a file name can be, or one another asset took):\n";
      }
      out_ << "  " << line << "\n";
    }
  }
  std::vector<std::string> parts;
  for (const std::string_view result : kResults) {
    if (counts[result] > 0) parts.push_back(fmt::format("{} {}", counts[result], result));
  }
  if (options_.dry_run) {
    fmt::print(out_, "\nWould restore {} of {} {} into {}: {}.\n", counts["would"], targets.size(),
               targets.size() == 1 ? "repository" : "repositories", options_.to,
               fmt::join(parts, ", "));
  } else {
    fmt::print(out_, "\nRestored {} of {} {} ({} read) in {}: {}.\n", counts["restored"],
               targets.size(), targets.size() == 1 ? "repository" : "repositories",
               text::FormatSize(total), ElapsedText(start), fmt::join(parts, ", "));
  }
  if (!pushable.empty()) {
    fmt::print(
        out_,
        "\nA restored repository goes to a new remote with every branch and tag, for example:\n  git -C {} push --mirror <new remote URL>\n",
        pushable);
  }
  const int done = options_.dry_run ? counts["would"] : counts["restored"];
  if (done != static_cast<int>(targets.size())) {
    if (counts["exists"] > 0) {
      out_ << "\nExisting repositories were left as they are; pass --force to replace them.\n";
    }
    return Fail(cli::ExitStatusError(1));
  }
  return Ok();
}

Status Restorer::nothingRecorded() const {
  out_ << "The state records no stored archive; there is nothing to restore.\n";
  return Ok();
}

Status Restorer::List(const Context& ctx, const std::vector<std::string>& names) {
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : names) wanted.insert(text::ToLower(name));
  std::vector<std::array<std::string, 4>> lines;
  for (const auto& row : rows) {
    if (settings::IsLFSName(row.FullName)) continue;  // restored with its repository
    if (row.ArchiveKey.empty() || (!names.empty() && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    const Generation current = CurrentGeneration(row);
    lines.push_back({row.DisplayName, "current", text::FormatSize(current.Size()), current.Key()});
    if (generations != nullptr) {
      auto previous = PreviousGeneration(ctx, sink_, row, generations->PreviousKey(row.ArchiveKey));
      if (!previous) return Fail(previous.error());
      if (*previous) {
        lines.push_back(
            {row.DisplayName, "prev", text::FormatSize((*previous)->Size()), (*previous)->Key()});
      }
    }
    for (auto g = row.Generations.rbegin(); g != row.Generations.rend(); ++g) {
      const Generation kept = KeptGeneration(*g);
      lines.push_back({row.DisplayName, text::FormatRFC3339(g->Made, text::Zone::kUTC),
                       text::FormatSize(kept.Size()), kept.Key()});
    }
  }
  if (!wanted.empty()) return Fail(NoArchiveOf(wanted));
  if (lines.empty()) return nothingRecorded();
  size_t repo_width = std::string_view("REPOSITORY").size();
  for (const auto& line : lines) repo_width = std::max(repo_width, line[0].size());
  ArchiveTable table(out_, repo_width);
  for (const auto& line : lines) table.Widen(line[1], line[2]);
  table.Line("REPOSITORY", "GENERATION", "SIZE", "ARCHIVE");
  for (const auto& line : lines) table.Line(line[0], line[1], line[2], line[3]);
  out_ << "\nRestore one with --generation and its time (the start of it is enough when only "
          "one matches), or current or prev.\n";
  return Ok();
}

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
  std::vector<std::string> moved;
  if (Status unpacked = unpack(ctx, target, read, staging.path().string(), moved); !unpacked)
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
            std::move(moved)};
  }
  return {"restored", target.path.string(), read.bytes, std::move(moved)};
}

Status Restorer::unpackMetadata(const Target& target, const std::string& source,
                                const std::string& staging) const {
  STW_ASSIGN_OR_RETURN(metadata::Files files, metadata::ReadArchiveFile(source));
  // Beside the documents, the page that shows them all.
  files.emplace(std::string(metadata::kMetadataPage),
                metadata::RenderPage(settings::MetadataParent(target.repo.DisplayName), files));
  for (const auto& [name, content] : files) {
    // The worker writes only relative names without "..": anything else
    // is no archive of its own.
    const fs::path relative(name);
    if (relative.is_absolute() ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; }))
      return Fail(Errorf("the archive names {}, outside its directory", text::Quote(name)));
    const fs::path path = fs::path(staging) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const files::UniqueFd fd,
                         files::Open(path.string(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    STW_TRY(files::WriteAll(fd.get(), content, path.string()));
  }
  return Ok();
}

Status Restorer::unpackAssets(const Context& ctx, const Target& target, const std::string& source,
                              const std::string& staging, std::vector<std::string>& moved) const {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd manifest_fd,
                       files::Open(source, O_RDONLY | O_CLOEXEC));
  STW_ASSIGN_OR_RETURN(const std::string text, files::ReadAll(manifest_fd.get(), source));
  STW_ASSIGN_OR_RETURN(const assets::Manifest manifest, assets::Parse(text));
  for (const auto& [asset, relative] : assets::RestorePaths(manifest)) {
    const StoredArchive stored = ReadStoredArchive(
        ctx, sink_, maker_, asset->Key, asset->StoredSHA256, asset->StoredSize,
        {.to_file = true, .temp_prefix = "stw-restore-", .identities = options_.identities});
    const std::string shown = asset->Tag + "/" + asset->Name;
    if (stored.problem) return Fail(Errorf("asset {}: {}", shown, stored.problem->detail));
    if (stored.sealed) {
      return Fail(
          Errorf("asset {} is encrypted; set BACKUP_DECRYPT_IDENTITY to restore it", shown));
    }
    const fs::path path = fs::path(staging) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    fs::copy_file(stored.path, path, ec);
    if (ec) return Fail(Errorf("write {}: {}", path.string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, crypto::DigestFile(ctx, path.string()));
    if (digest.sha256 != asset->SHA256 || digest.size != asset->Size) {
      return Fail(
          Errorf("asset {}: its content is not what was downloaded (SHA-256 {}, recorded {})",
                 shown, digest.sha256, asset->SHA256));
    }
    if (relative != shown) {
      // Quoted: neither name can break a line.
      moved.push_back(fmt::format("{} is restored as {}", text::Quote(shown),
                                  text::Quote((target.path / relative).string())));
    }
  }
  return Ok();
}

Status Restorer::unpackLFS(const Context& ctx, const lfs::Manifest& manifest,
                           const std::string& repository) const {
  for (const lfs::Object& object : manifest.Objects) {
    const StoredArchive stored = ReadStoredArchive(
        ctx, sink_, maker_, object.Key, object.StoredSHA256, object.StoredSize,
        {.to_file = true, .temp_prefix = "stw-restore-", .identities = options_.identities});
    if (stored.problem)
      return Fail(Errorf("LFS object {}: {}", object.OID, stored.problem->detail));
    if (stored.sealed) {
      return Fail(Errorf("LFS object {} is encrypted; set BACKUP_DECRYPT_IDENTITY to restore it",
                         object.OID));
    }
    // Where git lfs looks for it in a bare repository.
    const fs::path path = archive::LFSObjectPath(repository, object.OID);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(Errorf("create {}: {}", path.parent_path().string(), ec.message()));
    fs::copy_file(stored.path, path, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Errorf("write {}: {}", path.string(), ec.message()));
    STW_ASSIGN_OR_RETURN(const crypto::FileDigest digest, crypto::DigestFile(ctx, path.string()));
    if (digest.sha256 != object.OID) {
      return Fail(Errorf("LFS object {}: its content has SHA-256 {}", object.OID, digest.sha256));
    }
  }
  return Ok();
}

Status Restorer::unpack(const Context& ctx, const Target& target, const ReadBack& read,
                        const std::string& staging, std::vector<std::string>& moved) const {
  const std::string source = fs::absolute(read.pieces.front().path).string();
  if (target.format == settings::kBundle) {
    const std::string parent = fs::path(staging).parent_path().string();
    // A mirror clone takes every ref the bundle holds: pull-request heads
    // too, which a bare clone leaves behind.
    STW_TRY_WRAP(
        maker_.Git.Exec(ctx, parent, {"clone", "--mirror", "--quiet", "--", source, staging}),
        "clone the bundle");
    if (target.generation.Chained()) {
      STW_TRY(archive::ApplyIncrements(ctx, maker_.Git, staging, read.IncrementPaths(),
                                       target.generation.changes));
    }
    // The bundle was a temporary file or the sink's own: the restored
    // repository points nowhere.
    STW_TRY_WRAP(maker_.Git.Exec(ctx, staging, {"remote", "remove", "origin"}),
                 "forget the bundle's path");
    if (target.lfs) STW_TRY(unpackLFS(ctx, *target.lfs, staging));
    return pointHead(ctx, target, staging);
  }
  std::error_code ec;
  fs::create_directory(staging, ec);
  if (ec) return Fail(Errorf("create {}: {}", staging, ec.message()));
  if (target.format == settings::kMetadataFormat) return unpackMetadata(target, source, staging);
  if (target.format == settings::kAssetsFormat)
    return unpackAssets(ctx, target, source, staging, moved);
  // GNU tar refuses absolute names and ".." in them, and sets no owner.
  process::Options options;
  options.path = "tar";
  options.args = {"-xzf", source, "-C", staging, "--no-same-owner", "--no-same-permissions"};
  options.env = process::InheritedEnvironment();
  std::string errors;
  options.on_stderr = [&errors](std::string_view s) { errors += s; };
  const process::Outcome unpacked = process::Run(ctx, options);
  if (unpacked.start_error) return Fail(Errorf("unpack the tarball: {}", unpacked.start_error));
  if (unpacked.exit_code != 0) {
    return Fail(Errorf("unpack the tarball: tar exited with {}: {}", unpacked.exit_code,
                       text::TrimSpace(errors)));
  }
  return Ok();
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
