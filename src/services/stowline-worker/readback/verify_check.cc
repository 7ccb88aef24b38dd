// Checking one generation of an archive: read back, compared with the
// state and the sink's own checksum, and restored in a temporary directory
// (a manifest: every file it names read back).
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text/rfc3339.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/archive/key.h"
#include "services/stowline-worker/readback/generation.h"
#include "services/stowline-worker/readback/local_fault.h"
#include "services/stowline-worker/readback/stored_archive.h"
#include "services/stowline-worker/readback/stored_kind.h"
#include "services/stowline-worker/readback/verifier.h"
#include "services/stowline-worker/readback/verify_parts.h"
#include "services/stowline-worker/settings/format.h"

namespace stw::readback {
namespace {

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
  // A value outside the enumerators still counts as a failure, so it cannot pass as good.
  return Finding::kUnreadable;
}

// What an intact generation's line says: which generation it is, how many
// increments it took, and a chain not read because it is stale.
std::string ChainText(const Generation& generation) {
  std::string line = WhichText(generation);
  // The first piece is the full archive and the rest are increments: three pieces give "full
  // archive and 2 increments". Pieces must not be empty, or the unsigned subtraction wraps.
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
  // One common key is enough: "a,b" and "b,c" share b. The keys are compared as exact strings.
  const std::vector<std::string> mine = text::Split(a, ',');
  const std::vector<std::string> theirs = text::Split(b, ',');
  return std::any_of(mine.begin(), mine.end(), [&theirs](const std::string& key) {
    return std::find(theirs.begin(), theirs.end(), key) != theirs.end();
  });
}

}  // namespace

std::string WhichText(const Generation& generation) {
  // Made is tested first, so a generation with a time is called kept whatever its previous flag
  // says.
  if (generation.made)
    return "kept generation " + text::FormatRFC3339(*generation.made, text::Zone::kUTC);
  return generation.previous ? "previous generation" : "current";
}

// An archive this machine could not check: its cause, never damage.
Verifier::Checked Verifier::LocallyUnchecked(const std::string& cause, int64_t bytes) {
  // The last value sets local, which makes Run ask for the cause to be fixed instead of for a new
  // backup.
  return {Finding::kUnchecked,
          "could not be checked on this machine, which is at fault, not the backup: " + cause,
          bytes, true};
}

Verifier::Checked Verifier::FromProblem(const ArchiveProblem& problem, int64_t bytes) {
  // Has to come before the mapping by kind, or a fault of this machine would be reported as one of
  // the archive.
  if (problem.local) return LocallyUnchecked(problem.detail, bytes);
  return {FindingOf(problem.kind), problem.detail, bytes};
}

// Goes from the cheap tests to the costly ones and returns at the first finding that settles the
// matter. A disagreement with the sink's checksum is the exception: it is held back until the
// restore has run, because an archive that does not restore is the graver finding.
Verifier::Checked Verifier::Check(const Context& ctx, const Target& target) {
  const Generation& generation = target.generation;
  for (const auto& piece : generation.pieces) {
    // One uncommitted piece settles it for the whole generation. Nothing has been read yet, hence
    // 0 bytes.
    if (uncommitted_.contains(piece.key)) {
      return {Finding::kUncommitted,
              "the clone holds a file a run wrote but did not commit; the next run resets it", 0};
    }
  }
  // A kind restored as a repository of its own is checked as one; a
  // previous generation has the format of its current archive.
  const StoredKind* kind = StoredKindOf(kinds_, target.repo.FullName);
  // From here on a non-null kind means one with a check of its own; everything else is restored as
  // a repository.
  if (kind != nullptr && kind->Restored() == Place::kOwnRepository) kind = nullptr;
  auto format = kind != nullptr ? settings::Format(kind->Format())
                                : archive::FormatOf(FormatKey(generation, target.repo));
  if (!format) return {Finding::kUnreadable, format.error().Message(), 0};
  // Used twice: a hash-only check has nothing to compare and stops before reading, while a full
  // check still tries the restore and reports the gap only if that succeeds.
  const bool unrecorded = generation.pieces.front().sha256.empty();
  if (hash_only_ && unrecorded) return {Finding::kUnchecked, "no SHA-256 is recorded for it", 0};

  // Only the restore needs the pieces as files, so a hash-only check asks for none and must not
  // use their paths.
  const ReadBack read = ReadGeneration(
      ctx, sink_, maker_, generation,
      {.to_file = !hash_only_, .temp_prefix = "stw-verify-", .identities = keys_.identities});
  const int64_t bytes = read.bytes;
  if (read.problem) return FromProblem(*read.problem, bytes);
  // Kept for later, not returned: the steps below decide whether a worse finding takes its place.
  // A previous generation is not compared with the sink's checksum.
  std::optional<Checked> checksum;
  if (!generation.previous) {
    if (auto problem = GenerationChecksumProblem(ctx, sink_, generation, read))
      checksum = Checked{FindingOf(problem->kind), problem->detail, bytes};
  }
  if (kind != nullptr && kind->NamesObjects())
    return checksum.value_or(CheckNamedFiles(ctx, *kind, target, read));
  // The digests were compared during the read, and a hash-only check ends with them.
  if (hash_only_) return checksum.value_or(Checked{Finding::kOK, ChainText(generation), bytes});
  // Without a key the content cannot be restored, so a held checksum problem is reported now;
  // otherwise the recipients are looked at.
  if (read.Sealed()) {
    if (checksum) return *checksum;
    return SealedCheck(target, read);
  }
  Status checked = Ok();
  if (kind != nullptr) {
    checked = kind->Check(read.pieces.front().path);
  } else {
    // A chain goes through CheckChain even when it has no increment files, because
    // generation.changes may still hold ref changes to apply to the full archive.
    checked = generation.Chained() ? maker_.CheckChain(ctx, read.pieces.front().path,
                                                       read.IncrementPaths(), generation.changes)
                                   : maker_.Check(ctx, read.pieces.front().path, *format);
  }
  if (!checked) {
    // The restore works in a temporary directory, so it can fail for reasons of this machine;
    // those must not be called corruption.
    if (LocalFault(checked.error())) return LocallyUnchecked(checked.error().Message(), bytes);
    return {Finding::kCorrupt, "restoring it failed: " + checked.error().Message(), bytes};
  }
  // The archive restores, so the disagreement with the sink's checksum is now the worst that is
  // known of it.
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
  // Compared only for the current archive and only when both lists are known. Recorded for "a,b"
  // with "b,c" configured it passes; with only "c" configured no shared key is left and it fails.
  if (current && !to.empty() && !keys_.recipients.empty() &&
      !SharesRecipient(to, keys_.recipients)) {
    return {Finding::kUnreadable,
            "encrypted only to recipients no longer configured (" + to +
                "); only their identities open it",
            read.bytes};
  }
  // Taken from the full archive, the first piece.
  const size_t recipients = read.pieces.front().recipients;
  std::string detail = fmt::format(
      "encrypted to {} {}; checked without a key (BACKUP_DECRYPT_IDENTITY restores it too)",
      recipients, recipients == 1 ? "recipient" : "recipients");
  return {Finding::kOK, ChainText(generation) + "; " + detail, read.bytes};
}

Verifier::Checked Verifier::CheckNamedFiles(const Context& ctx, const StoredKind& kind,
                                            const Target& target, const ReadBack& read) {
  int64_t bytes = read.bytes;
  // A hash-only read leaves no file to parse and a sealed manifest cannot be read; in both cases
  // the check goes on with the objects.
  if (!hash_only_ && !read.Sealed()) {
    if (Status parsed = kind.Check(read.pieces.front().path); !parsed)
      return {Finding::kCorrupt, "its manifest does not parse: " + parsed.error().Message(), bytes};
  }
  // The list comes from the state's row and not from the manifest, which is why the objects of a
  // sealed manifest can be checked too.
  auto named = kind.ObjectsOf(target.repo);
  if (!named) return {Finding::kUnreadable, named.error().Message(), bytes};
  for (const StoredObject& file : *named) {
    // An LFS object many repositories share is read once.
    if (checked_.contains(file.key)) continue;
    const StoredArchive stored =
        ReadStoredArchive(ctx, sink_, maker_, file.key, file.sha256, file.size, {});
    // The manifest's bytes are already in the sum. An object skipped above adds nothing, so a
    // shared one counts once in the run's total.
    bytes += stored.bytes;
    std::optional<ArchiveProblem> problem = stored.problem;
    // The sink's checksum is asked for only when the stored bytes already match the state.
    if (!problem) problem = SinkChecksumProblem(ctx, sink_, file.key, file.sha256);
    if (problem) {
      // The table line shows the manifest's key, so the detail has to say which object failed.
      problem->detail = fmt::format("{} ({}): {}", file.label, file.key, problem->detail);
      return FromProblem(*problem, bytes);
    }
    // Only a sound object is remembered. A bad one returns above, so every other manifest that
    // names it reads it again and fails too.
    checked_.insert(file.key);
  }
  // Counts all named objects, also those an earlier target had read: of 5 named with 2 seen
  // before, 3 are read and the line says 5.
  const size_t count = named->size();
  return {
      Finding::kOK,
      fmt::format("{}: {} {} checked", WhichText(target.generation), count, kind.ObjectNoun(count)),
      bytes};
}

// Compares what is stored now with the target taken at the start of the run. True turns a failure
// into a notice to run verify again, so what cannot be determined must not count as a change.
bool Verifier::ChangedSince(const Context& ctx, const Target& target) {
  // The sink can replace this generation's full archive under its own key, so the object itself is
  // looked at first. If the lookup fails or the object is the same, the row decides.
  if (target.SinksOwn()) {
    const Piece& full = target.generation.pieces.front();
    auto object = sink_.Stat(ctx, full.key);
    if (object &&
        (object->Size != full.size || text::ToLower(object->SHA256) != text::ToLower(full.sha256)))
      return true;
  }
  auto rows = store_.Load(ctx);
  // Without the state there is no proof of a change, and the failure stands.
  if (!rows) return false;
  const state::Repo& was = target.repo;
  for (const auto& row : *rows) {
    if (row.FullName != was.FullName) continue;
    // Any difference in key, size, digest or chain counts. Digests are compared in lower case, so
    // a change of hex case alone is no change.
    return row.ArchiveKey != was.ArchiveKey || row.ArchiveSize != was.ArchiveSize ||
           text::ToLower(row.ArchiveSHA256) != text::ToLower(was.ArchiveSHA256) ||
           row.Chain != was.Chain;
  }
  // The repository has left the state since the run began, which is a change too.
  return true;
}

}  // namespace stw::readback
