#include "services/stowline-worker/readback/verifier.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "platform/files/fd.h"
#include "platform/text/rfc3339.h"
#include "platform/text/size.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/assets/manifest.h"
#include "services/stowline-worker/cli/exit.h"
#include "services/stowline-worker/lfs/manifest.h"
#include "services/stowline-worker/metadata/fetcher.h"
#include "services/stowline-worker/readback/archive_table.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/local_fault.h"
#include "services/stowline-worker/readback/stored_archive.h"
#include "services/stowline-worker/settings/companion.h"
#include "services/stowline-worker/settings/metadata.h"

namespace stw::readback {
namespace {

// Whether the file holds an assets or (lfs) an LFS manifest that parses.
Status ManifestParses(const std::string& path, bool lfs) {
  STW_ASSIGN_OR_RETURN(const files::UniqueFd fd, files::Open(path, O_RDONLY | O_CLOEXEC));
  STW_ASSIGN_OR_RETURN(const std::string text, files::ReadAll(fd.get(), path));
  if (lfs) {
    STW_TRY(lfs::Parse(text));
  } else {
    STW_TRY(assets::Parse(text));
  }
  return Ok();
}

namespace fs = std::filesystem;

// The result of checking one archive, in the order the summary counts them.
enum class Finding {
  kOK,
  kDamaged,
  kCorrupt,
  kMissing,
  kUnreadable,
  kUnchecked,
  kChecksum,
  kUncommitted,
  kChanged,
};

constexpr std::array kFindings = {Finding::kOK,       Finding::kDamaged,     Finding::kCorrupt,
                                  Finding::kMissing,  Finding::kUnreadable,  Finding::kUnchecked,
                                  Finding::kChecksum, Finding::kUncommitted, Finding::kChanged};

std::string_view Word(Finding finding) {
  switch (finding) {
    case Finding::kOK:
      return "ok";
    case Finding::kDamaged:
      return "damaged";
    case Finding::kCorrupt:
      return "corrupt";
    case Finding::kMissing:
      return "missing";
    case Finding::kUnreadable:
      return "unreadable";
    case Finding::kUnchecked:
      return "unchecked";
    case Finding::kChecksum:
      return "checksum";
    case Finding::kUncommitted:
      return "uncommitted";
    case Finding::kChanged:
      return "changed";
  }
  return "";
}

// The findings that fail the check (exit status 1).
bool IsFailure(Finding finding) {
  switch (finding) {
    case Finding::kDamaged:
    case Finding::kCorrupt:
    case Finding::kMissing:
    case Finding::kUnreadable:
    case Finding::kUnchecked:
    case Finding::kChecksum:
      return true;
    case Finding::kOK:
    case Finding::kUncommitted:
    case Finding::kChanged:
      return false;
  }
  return false;
}

Finding FindingOf(ArchiveProblem::Kind kind) {
  switch (kind) {
    case ArchiveProblem::Kind::kMissing:
      return Finding::kMissing;
    case ArchiveProblem::Kind::kUnreadable:
      return Finding::kUnreadable;
    case ArchiveProblem::Kind::kDamaged:
      return Finding::kDamaged;
    case ArchiveProblem::Kind::kChecksum:
      return Finding::kChecksum;
  }
  return Finding::kUnreadable;
}

// Which generation of its repository a line checked, in an operator's words.
std::string WhichText(const Generation& generation) {
  if (generation.made)
    return "kept generation " + text::FormatRFC3339(*generation.made, text::Zone::kUTC);
  return generation.previous ? "previous generation" : "current";
}

// What an intact generation's line says: which generation it is, how many
// increments it took, and a chain not read because it is stale.
std::string ChainText(const Generation& generation) {
  std::string line = WhichText(generation);
  const size_t increments = generation.pieces.size() - 1;
  if (increments > 0) {
    line += fmt::format(": full archive and {} {}", increments,
                        increments == 1 ? "increment" : "increments");
  } else if (generation.Chained()) {
    line += ": a chain whose increments changed refs only";
  }
  if (generation.stale) line += fmt::format("; {}", kStaleChainText);
  return line;
}

// Whether two recipient lists, as the state records them, share a key.
bool SharesRecipient(std::string_view a, std::string_view b) {
  const std::vector<std::string> mine = text::Split(a, ',');
  const std::vector<std::string> theirs = text::Split(b, ',');
  return std::any_of(mine.begin(), mine.end(), [&theirs](const std::string& key) {
    return std::find(theirs.begin(), theirs.end(), key) != theirs.end();
  });
}

}  // namespace

struct Verifier::Target {
  state::Repo repo;
  Generation generation;
  // A previous or kept generation whose full archive is not the current
  // one: nothing makes it again.
  bool SinksOwn() const {
    return (generation.previous || generation.made) &&
           generation.pieces.front().key != repo.ArchiveKey;
  }
};

struct Verifier::Checked {
  Finding result;
  std::string detail;
  int64_t bytes = 0;
  // Unchecked for a fault of this machine: nothing to make again.
  bool local = false;
};

// An archive this machine could not check: its cause, never damage.
Verifier::Checked Verifier::LocallyUnchecked(const std::string& cause, int64_t bytes) {
  return {Finding::kUnchecked,
          "could not be checked on this machine, which is at fault, not the backup: " + cause,
          bytes, true};
}

Verifier::Checked Verifier::FromProblem(const ArchiveProblem& problem, int64_t bytes) {
  if (problem.local) return LocallyUnchecked(problem.detail, bytes);
  return {FindingOf(problem.kind), problem.detail, bytes};
}

Verifier::Verifier(std::ostream& out, state::Store& store, sink::Sink& sink, archive::Maker maker,
                   bool hash_only, std::set<std::string> uncommitted, Keys keys)
    : out_(out),
      store_(store),
      sink_(sink),
      maker_(std::move(maker)),
      hash_only_(hash_only),
      uncommitted_(std::move(uncommitted)),
      keys_(std::move(keys)) {}

Status Verifier::Run(const Context& ctx, const std::vector<std::string>& only) {
  const auto start = std::chrono::steady_clock::now();
  STW_ASSIGN_OR_RETURN(const std::vector<state::Repo> rows, store_.Load(ctx));
  std::set<std::string> wanted;
  for (const auto& name : only) wanted.insert(text::ToLower(name));
  const bool everything = wanted.empty();
  const auto* generations = sink::CapabilityOf<sink::Generations>(sink_);
  std::vector<Target> targets;
  for (const auto& row : rows) {
    if (row.ArchiveKey.empty() || (!everything && !wanted.contains(row.FullName))) continue;
    wanted.erase(row.FullName);
    targets.push_back({row, CurrentGeneration(row)});
    if (generations != nullptr) {
      auto previous = PreviousGeneration(ctx, sink_, row, generations->PreviousKey(row.ArchiveKey));
      if (previous && *previous) targets.push_back({row, std::move(**previous)});
    }
    for (const auto& kept : row.Generations) targets.push_back({row, KeptGeneration(kept)});
  }
  if (!wanted.empty()) {
    const std::string names = fmt::format("{}", fmt::join(wanted, ", "));
    return Fail(Errorf("{}: --only {}: the state records no archive for it", cli::ErrUsage, names));
  }
  if (targets.empty()) {
    out_ << "The state records no stored archive; there is nothing to check.\n";
    return Ok();
  }
  std::stable_sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return a.repo.FullName < b.repo.FullName;
  });
  ArchiveTable table(out_, 11);
  for (const auto& t : targets) table.Widen(t.repo.DisplayName, t.generation.Key());
  table.Line("RESULT", "REPOSITORY", "ARCHIVE", "DETAIL");

  std::array<int, kFindings.size()> counts{};
  int64_t total = 0;
  std::vector<std::string> again, previous_keys, kept_keys, chained_keys;
  int local = 0;
  for (const auto& target : targets) {
    Checked checked = Check(ctx, target);
    if (Error err = ctx.Err()) return Fail(err);
    if (IsFailure(checked.result) && ChangedSince(ctx, target)) {
      checked = {Finding::kChanged, "a backup replaced it during the check; run verify again",
                 checked.bytes};
    }
    // An intact one's detail says which generation it is; a failed previous or
    // kept one says so after its problem.
    if (IsFailure(checked.result) && (target.generation.previous || target.generation.made))
      checked.detail += " (" + WhichText(target.generation) + ")";
    table.Line(Word(checked.result), target.repo.DisplayName, target.generation.Key(),
               checked.detail);
    ++counts[static_cast<size_t>(checked.result)];
    total += checked.bytes;
    if (!IsFailure(checked.result)) continue;
    if (checked.local) {
      ++local;
    } else if (target.SinksOwn()) {
      (target.generation.made ? kept_keys : previous_keys)
          .push_back(target.generation.pieces.front().key);
    } else {
      // The previous generation in the current archive's chain goes with it.
      if (target.generation.previous) chained_keys.push_back(target.generation.Key());
      // A wiki or metadata is made again with its repository.
      const std::string name(settings::CompanionParent(target.repo.DisplayName));
      if (std::find(again.begin(), again.end(), name) == again.end()) again.push_back(name);
    }
  }
  std::vector<std::string> parts;
  for (const Finding finding : kFindings) {
    const int count = counts[static_cast<size_t>(finding)];
    if (count > 0) parts.push_back(fmt::format("{} {}", count, Word(finding)));
  }
  fmt::print(out_, "\nChecked {} {} ({} read) in {}: {}.\n", targets.size(),
             targets.size() == 1 ? "archive" : "archives", text::FormatSize(total),
             ElapsedText(start), fmt::join(parts, ", "));
  if (!again.empty()) {
    fmt::print(out_, "\nTo back these repositories up again:\n  {} run", cli::kProgramName);
    for (const auto& name : again) fmt::print(out_, " --only {}", name);
    out_ << " --force\n";
  }
  if (!previous_keys.empty()) {
    fmt::print(
        out_,
        "\n"
        "A previous generation cannot be made again: it holds the history before the last backup of its repository. Keep it or delete it (with its .sha256): {}\n",
        fmt::join(previous_keys, ", "));
  }
  if (!chained_keys.empty()) {
    fmt::print(
        out_,
        "\n"
        "A previous generation cannot be made again: it holds the history before the last backup of its repository, in the chain of its current archive, and the run above replaces that chain: {}\n",
        fmt::join(chained_keys, ", "));
  }
  if (!kept_keys.empty()) {
    fmt::print(out_,
               "\nA kept generation cannot be made again; the others still restore (restore "
               "--list): {}\n",
               fmt::join(kept_keys, ", "));
  }
  if (local > 0) {
    fmt::print(
        out_,
        "\n{} {} could not be checked on this machine (see each line's cause, such as a full BACKUP_WORK_DIR {}); nothing shows damage to the backup: fix the cause and run verify again.\n",
        local, local == 1 ? "archive" : "archives", maker_.TempDir);
  }
  if (!again.empty() || !previous_keys.empty() || !kept_keys.empty() || !chained_keys.empty() ||
      local > 0)
    return Fail(cli::ExitStatusError(1));
  return Ok();
}

Verifier::Checked Verifier::Check(const Context& ctx, const Target& target) {
  const Generation& generation = target.generation;
  for (const auto& piece : generation.pieces) {
    if (uncommitted_.contains(piece.key)) {
      return {Finding::kUncommitted,
              "the clone holds a file a run wrote but did not commit; the next run resets it", 0};
    }
  }
  // A previous generation has the format of its current archive.
  const std::string format_key = FormatKey(generation, target.repo);
  const bool metadata = settings::IsMetadataKey(format_key);
  auto format = metadata                            ? settings::Format(settings::kMetadataFormat)
                : settings::IsAssetsKey(format_key) ? settings::Format(settings::kAssetsFormat)
                : settings::IsLFSKey(format_key)    ? settings::Format(settings::kLFSFormat)
                                                    : archive::FormatOf(format_key);
  if (!format) return {Finding::kUnreadable, format.error().Message(), 0};
  const bool unrecorded = generation.pieces.front().sha256.empty();
  if (hash_only_ && unrecorded) return {Finding::kUnchecked, "no SHA-256 is recorded for it", 0};

  const ReadBack read = ReadGeneration(
      ctx, sink_, maker_, generation,
      {.to_file = !hash_only_, .temp_prefix = "stw-verify-", .identities = keys_.identities});
  const int64_t bytes = read.bytes;
  if (read.problem) return FromProblem(*read.problem, bytes);
  std::optional<Checked> checksum;
  if (!generation.previous) {
    if (auto problem = GenerationChecksumProblem(ctx, sink_, generation, read))
      checksum = Checked{FindingOf(problem->kind), problem->detail, bytes};
  }
  if (settings::IsAssetsKey(format_key) || settings::IsLFSKey(format_key))
    return checksum.value_or(CheckNamedFiles(ctx, target, read));
  if (hash_only_) return checksum.value_or(Checked{Finding::kOK, ChainText(generation), bytes});
  if (read.Sealed()) {
    if (checksum) return *checksum;
    return SealedCheck(target, read);
  }
  Status checked = Ok();
  if (metadata) {
    // Every JSON document it holds parses.
    if (auto files = metadata::ReadArchiveFile(read.pieces.front().path); !files)
      checked = Fail(files.error());
  } else {
    checked = generation.Chained() ? maker_.CheckChain(ctx, read.pieces.front().path,
                                                       read.IncrementPaths(), generation.changes)
                                   : maker_.Check(ctx, read.pieces.front().path, *format);
  }
  if (!checked) {
    if (LocalFault(checked.error())) return LocallyUnchecked(checked.error().Message(), bytes);
    return {Finding::kCorrupt, "restoring it failed: " + checked.error().Message(), bytes};
  }
  if (checksum) return *checksum;
  // As restore, which refuses what it cannot check.
  if (unrecorded) {
    return {Finding::kUnchecked,
            "no SHA-256 is recorded for it, so restore cannot check it and refuses it", bytes};
  }
  return {Finding::kOK, ChainText(generation), bytes};
}

// An encrypted generation without an identity: its digests and the form of
// its encryption were checked; what is left is whom it is encrypted to,
// which the state records for the current archive.
Verifier::Checked Verifier::SealedCheck(const Target& target, const ReadBack& read) const {
  const Generation& generation = target.generation;
  const std::string& to = target.repo.EncryptedTo;
  const bool current = !generation.previous && !generation.made;
  if (current && !to.empty() && !keys_.recipients.empty() &&
      !SharesRecipient(to, keys_.recipients)) {
    return {Finding::kUnreadable,
            "encrypted only to recipients no longer configured (" + to +
                "); only their identities open it",
            read.bytes};
  }
  const size_t recipients = read.pieces.front().recipients;
  std::string detail = fmt::format(
      "encrypted to {} {}; checked without a key (BACKUP_DECRYPT_IDENTITY restores it too)",
      recipients, recipients == 1 ? "recipient" : "recipients");
  return {Finding::kOK, ChainText(generation) + "; " + detail, read.bytes};
}

Verifier::Checked Verifier::CheckNamedFiles(const Context& ctx, const Target& target,
                                            const ReadBack& read) {
  int64_t bytes = read.bytes;
  const bool lfs = settings::IsLFSName(target.repo.FullName);
  if (!hash_only_ && !read.Sealed()) {
    if (Status parsed = ManifestParses(read.pieces.front().path, lfs); !parsed)
      return {Finding::kCorrupt, "its manifest does not parse: " + parsed.error().Message(), bytes};
  }
  // What the state records the manifest names: each file's label, key,
  // size and digest.
  struct Named {
    std::string label, key;
    int64_t size;
    std::string sha256;
  };
  std::vector<Named> named;
  if (lfs) {
    auto manifest = lfs::Parse(target.repo.RemoteRefs);
    if (!manifest) {
      return {Finding::kUnreadable,
              "the state's list of its objects does not parse: " + manifest.error().Message(),
              bytes};
    }
    for (const lfs::Object& o : manifest->Objects)
      named.push_back({"LFS object " + o.OID, o.Key, o.StoredSize, o.StoredSHA256});
  } else {
    auto manifest = assets::Parse(target.repo.RemoteRefs);
    if (!manifest) {
      return {Finding::kUnreadable,
              "the state's list of its assets does not parse: " + manifest.error().Message(),
              bytes};
    }
    for (const assets::Entry& a : manifest->Entries)
      named.push_back({"asset " + a.Tag + "/" + a.Name, a.Key, a.StoredSize, a.StoredSHA256});
  }
  for (const Named& file : named) {
    // An LFS object many repositories share is read once.
    if (checked_.contains(file.key)) continue;
    const StoredArchive stored =
        ReadStoredArchive(ctx, sink_, maker_, file.key, file.sha256, file.size, {});
    bytes += stored.bytes;
    std::optional<ArchiveProblem> problem = stored.problem;
    if (!problem) problem = SinkChecksumProblem(ctx, sink_, file.key, file.sha256);
    if (problem) {
      problem->detail = fmt::format("{} ({}): {}", file.label, file.key, problem->detail);
      return FromProblem(*problem, bytes);
    }
    checked_.insert(file.key);
  }
  const size_t count = named.size();
  const std::string_view noun = lfs ? (count == 1 ? "Git LFS object" : "Git LFS objects")
                                    : (count == 1 ? "release asset" : "release assets");
  return {Finding::kOK, fmt::format("{}: {} {} checked", WhichText(target.generation), count, noun),
          bytes};
}

bool Verifier::ChangedSince(const Context& ctx, const Target& target) {
  if (target.SinksOwn()) {
    const Piece& full = target.generation.pieces.front();
    auto object = sink_.Stat(ctx, full.key);
    if (object &&
        (object->Size != full.size || text::ToLower(object->SHA256) != text::ToLower(full.sha256)))
      return true;
  }
  auto rows = store_.Load(ctx);
  if (!rows) return false;
  const state::Repo& was = target.repo;
  for (const auto& row : *rows) {
    if (row.FullName != was.FullName) continue;
    return row.ArchiveKey != was.ArchiveKey || row.ArchiveSize != was.ArchiveSize ||
           text::ToLower(row.ArchiveSHA256) != text::ToLower(was.ArchiveSHA256) ||
           row.Chain != was.Chain;
  }
  return true;
}

}  // namespace stw::readback
